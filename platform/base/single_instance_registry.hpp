#pragma once
// Inside the platform ring: what each system gives the single-instance guard.
// Its InstanceLock registers itself while it lives, so release_instance_locks()
// reaches it; its InstanceSite is what the shared claim loop tries and asks.
#include <memory>
#include <string>

#include "platform/base/single_instance.hpp"

namespace lumo::platform::detail {

void register_instance_lock(InstanceLock* lock);
void unregister_instance_lock(InstanceLock* lock);

// One system's lock and "show yourself" channel for one identifier and user.
class InstanceSite {
 public:
  virtual ~InstanceSite() = default;
  enum class Take {
    Taken,  // this process now holds the lock (`lock` is set)
    Held,  // another process holds it
    Unavailable  // no lock can be had here: start unguarded
  };
  virtual Take take(std::unique_ptr<InstanceLock>& lock) = 0;
  // Hands the "show yourself" request to the lock's holder; false when it
  // did not take it (starting, ending, or not answering).
  virtual bool forward_show() = 0;
};

// This system's site for `identifier`; nullptr when none can be had (no
// private folder): the launch then starts unguarded.
std::unique_ptr<InstanceSite> instance_site(const std::string& identifier);

}  // namespace lumo::platform::detail
