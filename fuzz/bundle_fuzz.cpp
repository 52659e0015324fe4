// A downloaded bundle: what its first bytes say it is, and a ZIP unpacked
// into a scratch folder. Nothing may land outside that folder, no link may be
// made, and a refused archive leaves the folder as it was.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "check.hpp"
#include "updater/install/installer.hpp"

namespace fs = std::filesystem;
using namespace lumo::updater;

namespace {

struct Scratch {
  fs::path root;  // holds only `folder` and `marker`
  fs::path folder;  // where archives are unpacked
  fs::path marker;

  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "lumo-fuzz-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
    root = tmpl;
    folder = root / "unpack";
    marker = root / "marker";
    fs::create_directory(folder);
    std::ofstream(marker) << "left alone";
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

bool is_inside(const fs::path& p, const fs::path& folder) {
  const auto rel = p.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bundle(data, size);
  const auto kind = recognise_bundle(bundle);
  if (kind == BundleKind::zip) FUZZ_CHECK(size >= 4 && data[0] == 'P' && data[1] == 'K');
  if (kind == BundleKind::nsis) FUZZ_CHECK(size >= 2 && data[0] == 'M' && data[1] == 'Z');
  if (kind == BundleKind::msi) FUZZ_CHECK(size >= 8 && data[0] == 0xD0);

  Scratch& s = scratch();
  const auto unpacked = unpack_zip(bundle, s.folder);

  // The scratch root still holds exactly the folder and the marker, unchanged.
  std::size_t top = 0;
  for (const auto& e : fs::directory_iterator(s.root)) {
    ++top;
    FUZZ_CHECK(e.path() == s.folder || e.path() == s.marker);
    FUZZ_CHECK(!e.is_symlink());
  }
  FUZZ_CHECK(top == 2);
  FUZZ_CHECK(fs::is_directory(fs::symlink_status(s.folder)) && fs::file_size(s.marker) == 10);

  // Inside: plain files and folders only, all below the folder.
  std::size_t written = 0;
  for (auto it = fs::recursive_directory_iterator(s.folder); it != fs::recursive_directory_iterator(); ++it) {
    ++written;
    const auto st = it->symlink_status();
    FUZZ_CHECK(fs::is_regular_file(st) || fs::is_directory(st));
    FUZZ_CHECK(is_inside(fs::weakly_canonical(it->path()), fs::weakly_canonical(s.folder)));
  }
  if (!unpacked && unpacked.error().starts_with("refusing to unpack the archive")) FUZZ_CHECK(written == 0);

  // The next archive starts from an empty folder.
  for (const auto& e : fs::directory_iterator(s.folder)) fs::remove_all(e.path());
  return 0;
}
