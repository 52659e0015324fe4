#pragma once
// Inside the platform ring: each system's InstanceLock registers itself while
// it lives, so release_instance_locks() reaches it.
#include "platform/base/single_instance.hpp"

namespace lumo::platform::detail {

void register_instance_lock(InstanceLock* lock);
void unregister_instance_lock(InstanceLock* lock);

}  // namespace lumo::platform::detail
