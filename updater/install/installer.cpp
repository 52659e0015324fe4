/*
 * Turns a downloaded bundle into a running installer and ends the program. The first bytes decide
 * the kind; a ZIP is unpacked and searched for an installer, while other bundles are written out
 * as the installer itself, in both cases inside a new private folder. The shell's own arguments
 * are then escaped for the installer type and joined into one parameter text. Steps that can fail
 * without side effects on the running program come first, then the offer's before-exit hook, the
 * launch and the exit. The effects on the system go through InstallerPlatform, whose real version
 * launches by way of the installer watch.
 */
#include "updater/install/installer.hpp"

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "platform/base/files.hpp"
#include "platform/base/system.hpp"
#include "platform/base/windows_cmdline.hpp"
#include "updater/install/installer_watch.hpp"
#include "updater/install/leftovers.hpp"
#include "updater/verify/minisign.hpp"
#include "platform/base/utf8.hpp"

namespace lumo::updater {
namespace {

using platform::os_error_text;

// The Unix mode bits a ZIP entry made on Unix carries: file type and link.
constexpr zip_uint32_t kUnixTypeMask = 0170000;
constexpr zip_uint32_t kUnixLink = 0120000;

// Errors of std::filesystem carry the system's number only in its own category.
std::string fs_error(const std::error_code& ec) {
  return ec.category() == std::system_category() ? os_error_text(ec.value()) : ec.message();
}

// Adds no quotes of its own, so a part that holds blanks must arrive already quoted or escaped.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out.push_back(' ');
    out += p;
  }
  return out;
}

// A new file (never an existing one, never through a link); on a failed
// write the partial file is removed.
Result<void> write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  auto file = platform::NewFile::create(path);
  if (!file) return fail(file.error());
  auto written = file->write_all(bytes);
  // A failed close counts as a failed write, so success is reported only for a file that was
  // written and closed.
  if (written) written = file->close();
  if (!written) {
    (void)file->close();  // closed first: Windows removes no open file
    platform::remove_file(path);
    return written;
  }
  return {};
}

// Discarding closes the archive without writing anything back, which fits one that is only read.
// It also releases the source that the opened archive owns.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Copies the text out, because the string belongs to the error object and goes away with
// zip_error_fini. Callers therefore take the text first and finish the error afterwards.
std::string zip_text(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  return text;
}

// Whether an entry name stays inside the folder it is unpacked into. Both
// separators count, since the archive may come from Windows.
bool stays_inside(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() == '/' || name.front() == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;  // a drive letter
  std::size_t start = 0;
  // The bound includes name.size() so that the empty piece after a final separator is also
  // visited; end + 1 then ends the loop. Whole pieces are compared: "a/../b" yields "a" and then
  // "..", which refuses it, while "a..b" is one piece and passes.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

bool is_link(zip_t* z, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(z, index, 0, &opsys, &attributes) != 0) return false;
  // The upper 16 bits hold a Unix mode only when the entry was made on Unix. For example,
  // attributes 0xA1FF0000 shift down to 0120777, and the mask leaves 0120000, a link.
  return opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & kUnixTypeMask) == kUnixLink;
}

// Only folders made by this unpacking are walked into, never a link.
Result<void> make_parents(const std::filesystem::path& folder, const std::filesystem::path& relative) {
  std::filesystem::path at = folder;
  for (auto it = relative.begin(); it != relative.end(); ++it) {
    // The last component is the entry itself and is left to the caller. For "a/b/c.exe" this makes
    // "a" and then "a/b", one level at a time, so each level is checked before the next is
    // entered.
    if (std::next(it) == relative.end()) break;
    at /= *it;
    auto made = platform::make_or_keep_folder(at);
    if (!made) return made;
  }
  return {};
}

}  // namespace

std::optional<BundleKind> recognise_bundle(std::span<const std::uint8_t> b) {
  const auto starts = [&](std::initializer_list<std::uint8_t> prefix) {
    // The length is compared first, so an empty or very short bundle matches nothing and gives
    // nullopt instead of being read past its end.
    if (b.size() < prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), b.begin());
  };
  if (starts({0x50, 0x4B, 0x03, 0x04}) || starts({0x50, 0x4B, 0x05, 0x06}) || starts({0x50, 0x4B, 0x07, 0x08}) ||
      starts({0x50, 0x4B, 0x30, 0x30, 0x50, 0x4B, 0x03, 0x04}))
    return BundleKind::zip;
  if (starts({0x4D, 0x5A})) return BundleKind::nsis;
  if (starts({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1})) return BundleKind::msi;
  return std::nullopt;
}

// The result sits inside the quoted LAUNCHAPPARGS value, where a doubled quote stands for one
// literal quote. So "a b" without its quotes becomes ""a b"", and an empty argument becomes four
// quotes so that it is not lost. Each quote within an argument also becomes four.
std::string msi_escape(std::string_view arg) {
  if (arg.empty()) return "\"\"\"\"";
  if (arg.find_first_of(" \"") == std::string_view::npos) return std::string(arg);
  std::string quoted;
  for (char c : arg) {
    if (c == '"') quoted += "\"\"\"\"";
    else quoted.push_back(c);
  }
  // For an option with a value only the value is wrapped: --name=a b becomes --name=""a b"". The
  // first '=' divides them, so later ones stay in the value.
  const auto eq = quoted.find('=');
  if (quoted.front() == '-' && eq != std::string::npos)
    return quoted.substr(0, eq) + "=\"\"" + quoted.substr(eq + 1) + "\"\"";
  return "\"\"" + quoted + "\"\"";
}

// The slash is passed along with blank and tab because NSIS command lines use it to begin
// switches, such as the /S and /UPDATE written below.
std::string nsis_escape(std::string_view arg) { return platform::quote_argument(arg, " \t/"); }

std::string installer_parameters(InstallerType type, const std::string& installer_path,
                                 const std::optional<std::string>& mode, const std::vector<std::string>& installer_args,
                                 const std::vector<std::string>& current_args) {
  // An unset mode becomes "passive", and an unknown one ends up with the passive switches too, in
  // both branches.
  const std::string m = mode.value_or("passive");
  std::vector<std::string> list;
  if (type == InstallerType::msi) {
    list = {"/i", "\"" + installer_path + "\"",
            m == "basicUi" ? "/qb+"
            : m == "quiet" ? "/quiet"
                           : "/passive",
            "/promptrestart"};
    list.insert(list.end(), installer_args.begin(), installer_args.end());
    list.emplace_back("AUTOLAUNCHAPP=True");
    std::vector<std::string> escaped;
    for (const auto& a : current_args) escaped.push_back(msi_escape(a));
    list.push_back("LAUNCHAPPARGS=\"" + join(escaped) + "\"");
  } else {
    // With "basicUi" the list stays empty here, so the text begins with /UPDATE. With "quiet" and
    // one argument x it reads /S /R /UPDATE /ARGS x, followed by installer_args.
    if (m == "quiet") list = {"/S", "/R"};
    else if (m != "basicUi") list = {"/P", "/R"};
    list.emplace_back("/UPDATE");
    list.emplace_back("/ARGS");
    for (const auto& a : current_args) list.push_back(nsis_escape(a));
    list.insert(list.end(), installer_args.begin(), installer_args.end());
  }
  return join(list);
}

std::string installer_program(InstallerType type, const std::string& installer_path,
                              const std::optional<std::string>& systemroot) {
  if (type == InstallerType::nsis) return installer_path;
  // A SYSTEMROOT that is not valid UTF-8 is treated like a missing one, leaving the system to find
  // msiexec.exe by name.
  if (systemroot && platform::is_valid_utf8(*systemroot)) return *systemroot + "\\System32\\msiexec.exe";
  return "msiexec.exe";
}

Result<void> unpack_zip(std::span<const std::uint8_t> archive, const std::filesystem::path& folder) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the bytes with the caller: libzip reads them in place and does not free them, so
  // `archive` must stay valid until `z` is gone.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (!source) {
    std::string text = zip_text(&error);
    zip_error_fini(&error);
    return fail(text);
  }
  std::unique_ptr<zip_t, ZipCloser> z(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!z) {
    // Opening takes over the source only when it succeeds, so after a failure it must be freed
    // here.
    zip_source_free(source);
    std::string text = zip_text(&error);
    zip_error_fini(&error);
    return fail(text);
  }
  zip_error_fini(&error);

  const zip_int64_t count = zip_get_num_entries(z.get(), 0);
  std::vector<std::string> names;
  // This first pass checks every entry before the second writes any, and keeps the names so that
  // both passes work from the same text.
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (!raw) return fail(zip_error_strerror(zip_get_error(z.get())));
    std::string name(raw);
    if (!stays_inside(name))
      return fail("refusing to unpack the archive: entry \"" + name + "\" would be written outside the update folder");
    if (is_link(z.get(), static_cast<zip_uint64_t>(i)))
      return fail("refusing to unpack the archive: entry \"" + name + "\" is a link");
    names.push_back(std::move(name));
  }

  for (zip_int64_t i = 0; i < count; ++i) {
    std::string name = names[static_cast<std::size_t>(i)];
    // Makes both separators split the path on every platform, matching what stays_inside checked.
    for (char& c : name)
      if (c == '\\') c = '/';
    // Taken from the raw name, whose trailing slash marks a folder. back() is valid because
    // stays_inside refused empty names.
    const bool is_folder = name.back() == '/';
    std::filesystem::path relative = std::filesystem::path(name).lexically_normal();
    if (relative.empty() || relative == ".") continue;
    // The added "x" is the last component, which make_parents skips: "a/b/" creates "a" and "a/b"
    // but no "x".
    if (is_folder) {
      // Every component of a folder entry is a folder to make.
      auto made = make_parents(folder, relative / "x");
      if (!made) return made;
      continue;
    }
    auto made = make_parents(folder, relative);
    if (!made) return made;

    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(z.get(), static_cast<zip_uint64_t>(i), 0));
    if (!file) return fail(zip_error_strerror(zip_get_error(z.get())));
    const auto target = folder / relative;
    // Creation refuses an existing file, so two entries that normalise to the same path, such as
    // "a.exe" and "./a.exe", make the unpacking fail.
    auto out = platform::NewFile::create(target);
    if (!out) return fail(out.error());
    std::vector<std::uint8_t> buffer(1 << 16);
    while (true) {
      const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
      // Checked before the cast below, where a negative count would turn into a huge length.
      if (n < 0) return fail(zip_error_strerror(zip_file_get_error(file.get())));
      if (n == 0) break;
      auto written = out->write_all(std::span(buffer.data(), static_cast<std::size_t>(n)));
      if (!written) return written;
    }
    auto closed = out->close();
    if (!closed) return closed;
  }
  return {};
}

InstallerPlatform system_installer_platform() {
  InstallerPlatform p;
  p.temp_dir = [] { return platform::temp_dir(); };
  p.env = [](const std::string& name) { return platform::env_var(name); };
  p.launch = [](const std::string& file, const std::string& parameters,
                const std::filesystem::path& folder) -> Result<void> {
    auto program = platform::own_executable();
    if (!program) return fail(program.error());
    std::vector<std::string> args = platform::own_arguments();
    // The first argument is the program path, which is passed separately as `program`.
    if (!args.empty()) args.erase(args.begin());
    return start_installer_watch(file, parameters, folder, *program, args, *program);
  };
  p.exit = [] {
    std::fflush(nullptr);
    // Skips destructors and exit handlers, so any clean-up has to happen in the before-exit hook;
    // only the stdio streams are flushed first.
    std::_Exit(0);
  };
  return p;
}

Result<InstallRecord> install_update(std::span<const std::uint8_t> bundle, const ReleaseOffer& offer,
                                     const InstallerPlatform& platform) {
  auto kind = recognise_bundle(bundle);
  if (!kind) return fail("invalid updater binary format");

  const std::string stem = offer.product_name + "-" + offer.version;
  InstallRecord record;
  // The 6 must equal kRandomLength in leftovers.cpp, or is_installer_folder_name no longer
  // recognises the folder and it is never cleaned up.
  record.folder =
      platform.temp_dir() / installer_folder_name(offer.product_name, offer.version, platform::random_alnum(6));

  if (*kind == BundleKind::zip) {
    auto created = platform::make_private_folder(record.folder);
    if (!created) return fail(created.error());
    auto unpacked = unpack_zip(bundle, record.folder);
    if (!unpacked) return fail(unpacked.error());
    std::error_code ec;
    std::filesystem::directory_iterator it(record.folder, ec);
    if (ec) return fail(fs_error(ec));
    bool found = false;
    // Looks only at the top level and takes the first match, in whatever order the system lists
    // the files. The extensions must match exactly.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const auto ext = it->path().extension();
      if (ext == ".exe" || ext == ".msi") {
        record.installer = it->path();
        record.type = ext == ".msi" ? InstallerType::msi : InstallerType::nsis;
        found = true;
        break;
      }
    }
    // A failed increment also moves the iterator to the end, so without this check a broken
    // listing would be reported as a missing installer.
    if (ec) return fail(fs_error(ec));
    if (!found) return fail("binary for the current target not found in the archive");
  } else {
    record.type = *kind == BundleKind::msi ? InstallerType::msi : InstallerType::nsis;
    auto created = platform::make_private_folder(record.folder);
    if (!created) return fail(created.error());
    // Product "App" at version 1.2.3 gives "App-1.2.3-installer.msi" or the same name with ".exe".
    record.installer = record.folder / (stem + "-installer" + (record.type == InstallerType::msi ? ".msi" : ".exe"));
    auto written = write_new_file(record.installer, bundle);
    if (!written) return fail(written.error());
  }

  std::vector<std::string> current;
  // Starts at 1 because args[0] is the program path; an empty list simply gives no arguments.
  for (std::size_t i = 1; i < offer.args.size(); ++i) current.push_back(platform::to_valid_utf8(offer.args[i]));
  const std::string path = record.installer.string();
  const std::string parameters =
      installer_parameters(record.type, path, offer.installer_mode, offer.installer_args, current);

  // From here on the program has been cleaned up for exit, so a launch failure returns to a caller
  // that must bring it back. Keep new steps that can fail above this line.
  if (offer.before_exit) offer.before_exit();
  const std::string file = installer_program(record.type, path, platform.env("SYSTEMROOT"));
  auto launched = platform.launch(file, parameters, record.folder);
  if (!launched) return fail(launched.error());
  platform.exit();
  return record;
}

Result<void> download_and_install(const ReleaseOffer& offer, const PieceCallback& on_piece,
                                  const FinishedCallback& on_finished, const InstallerPlatform& platform) {
  // The bundle stays in this local for the whole hand-off, since unpacking reads it in place.
  auto bundle = download(offer, on_piece, on_finished);
  if (!bundle) return fail(bundle.error());
  auto installed = install_update(*bundle, offer, platform);
  if (!installed) return fail(installed.error());
  return {};
}

}  // namespace lumo::updater
