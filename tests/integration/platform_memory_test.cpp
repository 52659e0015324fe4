// The huge-page hint lands on the whole pages of the range it is given, and
// on nothing around them; the kernel's own account of the mappings says so.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/base/memory.hpp"

namespace {

// The VmFlags line of the mapping holding `address`, as /proc/self/smaps has it.
std::string flags_at(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t start = 0, end = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> start >> dash >> end && dash == '-') {
      inside = start <= at && at < end;
      continue;
    }
    if (inside && line.starts_with("VmFlags:")) return line + " ";
  }
  return {};
}

bool advised(const void* address) { return flags_at(address).find(" hg ") != std::string::npos; }

TEST(PlatformMemory, HugePageHintCoversOnlyWholePagesOfTheRange) {
  if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage"))
    GTEST_SKIP() << "this kernel has no transparent huge pages";
  constexpr std::size_t kPage = 4096, kSize = 8 << 20;
  auto* base =
      static_cast<std::uint8_t*>(::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(base, MAP_FAILED);
  ASSERT_FALSE(flags_at(base).empty()) << "the mapping is listed";
  ASSERT_FALSE(advised(base));

  // A range starting and ending inside pages: the partial pages stay as they were.
  lumo::platform::prefer_huge_pages(base + 100, (4 << 20) - 100 + 10);
  EXPECT_FALSE(advised(base)) << "the partial first page";
  EXPECT_TRUE(advised(base + kPage));
  EXPECT_TRUE(advised(base + (4 << 20) - 1));
  EXPECT_FALSE(advised(base + (4 << 20))) << "the partial last page";
  EXPECT_FALSE(advised(base + (6 << 20)));

  // Less than a page, or no bytes at all: nothing to advise.
  lumo::platform::prefer_huge_pages(base + (6 << 20) + 10, 100);
  lumo::platform::prefer_huge_pages(base + (7 << 20), 0);
  EXPECT_FALSE(advised(base + (6 << 20)));
  EXPECT_FALSE(advised(base + (7 << 20)));
  ::munmap(base, kSize);
}

}  // namespace
