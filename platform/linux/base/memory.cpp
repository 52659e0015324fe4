/*
 * Hints to the kernel that a buffer should get huge pages; the result is ignored.
 */
#include "platform/base/memory.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace lumo::platform {

void prefer_huge_pages(void* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
  // madvise takes whole pages only.
  constexpr std::uintptr_t kPage = 4096;
  auto begin = reinterpret_cast<std::uintptr_t>(data);
  auto end = begin + size;
  // Rounding inwards keeps neighbouring memory out: 0x1001 to 0x4001 becomes 0x2000 to 0x4000.
  begin = (begin + kPage - 1) & ~(kPage - 1);
  end &= ~(kPage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace lumo::platform
