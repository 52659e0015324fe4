#pragma once
// Hints to the system about memory the process is about to fill.
#include <cstddef>

namespace lumo::platform {

// Asks for the whole pages inside [data, data + size) to be backed by huge
// pages where the system offers that for ordinary memory (Linux's
// transparent huge pages); elsewhere it does nothing. A hint: it never fails.
void prefer_huge_pages(void* data, std::size_t size);

}  // namespace lumo::platform
