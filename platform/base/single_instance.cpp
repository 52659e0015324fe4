// The part of the single-instance guard that both systems share: the claim
// (take the lock, else forward the request, else try again until the
// deadline) and the locks this process holds, so that the restart can give
// them all up.
#include "platform/base/single_instance.hpp"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/single_instance_registry.hpp"

namespace lumo::platform {
namespace {

// How often a launch asks again while the holder is starting or ending.
constexpr auto kRetryStep = std::chrono::milliseconds(40);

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

InstanceClaim claim_single_instance(const std::string& identifier, std::chrono::milliseconds patience) {
  InstanceClaim claim;
  const auto site = detail::instance_site(identifier);
  if (!site) return claim;  // Unguarded
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    switch (site->take(claim.lock)) {
      case detail::InstanceSite::Take::Taken: claim.role = InstanceClaim::Role::First; return claim;
      case detail::InstanceSite::Take::Unavailable: return claim;  // Unguarded
      case detail::InstanceSite::Take::Held: break;
    }
    if (site->forward_show()) {
      claim.role = InstanceClaim::Role::Forwarded;
      return claim;
    }
    // The holder is starting (not listening yet) or ending (not listening
    // any more): try again until it is either reachable or gone.
    if (std::chrono::steady_clock::now() >= deadline) {
      claim.role = InstanceClaim::Role::Busy;
      return claim;
    }
    std::this_thread::sleep_for(kRetryStep);
  }
}

void release_instance_locks() {
  std::lock_guard guard(registry_mutex());
  for (InstanceLock* lock : registry()) lock->release();
}

}  // namespace lumo::platform
