// The part of the single-instance guard that both systems share: the locks
// this process holds, so that the restart can give them all up.
#include "platform/base/single_instance.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/base/single_instance_registry.hpp"

namespace lumo::platform {
namespace {

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

std::vector<InstanceLock*>& registry() {
  static std::vector<InstanceLock*> locks;
  return locks;
}

}  // namespace

namespace detail {

void register_instance_lock(InstanceLock* lock) {
  std::lock_guard guard(registry_mutex());
  registry().push_back(lock);
}

void unregister_instance_lock(InstanceLock* lock) {
  std::lock_guard guard(registry_mutex());
  auto& locks = registry();
  locks.erase(std::remove(locks.begin(), locks.end(), lock), locks.end());
}

}  // namespace detail

void release_instance_locks() {
  std::lock_guard guard(registry_mutex());
  for (InstanceLock* lock : registry()) lock->release();
}

}  // namespace lumo::platform
