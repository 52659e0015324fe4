#include "platform/base/memory.hpp"

namespace lumo::platform {

// Windows has large pages only for memory allocated as such, under a
// privilege ordinary users lack; memory already allocated cannot ask.
void prefer_huge_pages(void*, std::size_t) {}

}  // namespace lumo::platform
