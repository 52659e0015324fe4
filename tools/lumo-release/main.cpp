// lumo-release: makes signing keys, signs update bundles, checks signatures
// exactly as the shell does, and writes the update feed manifest.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "tools/lumo-release/release_keys.hpp"
#include "tools/lumo-release/release_manifest.hpp"
#include "updater/verify/minisign.hpp"

namespace fs = std::filesystem;
using namespace lumo;

namespace {

constexpr const char* kUsage = R"(Usage: lumo-release <command> [options]

Keys, signatures and feed manifests for publishing Orkano Lumo updates.

Commands:
  keygen     Make a signing key pair (minisign format)
  sign       Sign an update bundle
  verify     Check a bundle's signature exactly as the shell does
  manifest   Write the update feed manifest (latest.json)

Run 'lumo-release <command> --help' for the options of a command.
)";

// The default file names shown here are set again in keygen(), sign() and verify(), so a new
// default has to be changed in the help texts and in the code together.
constexpr const char* kKeygenUsage = R"(Usage: lumo-release keygen [options]

Makes a minisign key pair. The secret key file is not password-protected and
is created readable by its owner only. Prints the public key's single-line
form, which the shell's configuration takes (LUMO_UPDATER_PUBKEY).

Options:
  -p, --public-key FILE   public key file to write (default: lumo-release.pub)
  -s, --secret-key FILE   secret key file to write (default: lumo-release.key)
  -f, --force             replace existing key files
  -h, --help              show this help
)";

constexpr const char* kSignUsage = R"(Usage: lumo-release sign [options] BUNDLE

Signs BUNDLE and writes a standard minisign signature file. Prints the
signature's single-line form, which a manifest's "signature" takes.

Options:
  -s, --secret-key FILE   secret key file (default: lumo-release.key)
  -x, --output FILE       signature file to write (default: BUNDLE.minisig)
  -t, --comment TEXT      trusted comment (default: timestamp and file name)
  -l, --legacy            sign the whole bundle instead of its BLAKE2b-512 digest
  -h, --help              show this help
)";

constexpr const char* kVerifyUsage = R"(Usage: lumo-release verify [options] BUNDLE

Checks BUNDLE against a public key and a signature with the shell's own
verification; on failure prints the shell's text and exits with status 1.

Options:
  -p, --public-key FILE          public key file (default: lumo-release.pub)
  -P, --public-key-base64 TEXT   the public key's single-line form instead
  -x, --signature FILE           signature file (default: BUNDLE.minisig)
  -X, --signature-base64 TEXT    the signature's single-line form instead
  -h, --help                     show this help
)";

constexpr const char* kManifestUsage = R"(Usage: lumo-release manifest [options]

Writes the update feed manifest. Either one or more platform entries
(per-platform form) or one bundle's --url and --signature (single-bundle
form). A manifest the shell would reject is not written.

A SIGNATURE is the single-line form printed by 'sign', or @FILE to read a
signature file.

Options:
  -v, --version VERSION                  release version (semantic version)
  -n, --notes TEXT                       release notes
  -N, --notes-file FILE                  release notes from a file
  -d, --date DATE                        publication time, RFC 3339 (default: now)
      --no-date                          leave the publication time out
  -P, --platform KEY URL SIGNATURE       a platform entry, e.g. windows-x86_64-msi
  -u, --url URL                          the single bundle's address
  -S, --signature SIGNATURE              the single bundle's signature
  -o, --output FILE                      file to write, or - (default: latest.json)
  -h, --help                             show this help
)";

// Thrown for a mistake on the command line and caught in main(), which prints the text with a hint
// to --help and exits with 2. It does not derive from std::exception, so main() needs a separate
// handler for it. Failures during the work itself go through fail_with() and exit with 1.
struct UsageError {
  std::string text;
};

int fail_with(const std::string& text) {
  std::cerr << "lumo-release: " << text << "\n";
  return 1;
}

// Reads in binary mode, so the bytes signed or checked are exactly those on disk, and holds the
// whole file in memory. An empty file gives an empty string and no error: inserting an empty
// buffer sets the fail state of ss, while the check afterwards looks at in.
Result<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path.string() + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail("cannot read " + path.string());
  return ss.str();
}

// Creates a new file (or replaces one when allowed) with the given mode and
// content; never follows a link left at the path.
Result<void> write_new(const fs::path& path, const std::string& content, mode_t mode, bool replace) {
  // O_EXCL below refuses any path that exists, so replacing starts by removing the name. For a
  // link this removes the link itself and leaves its target alone.
  if (replace) ::unlink(path.c_str());
  // The umask can take bits away from mode at creation, which is why fchmod sets the mode again on
  // the open descriptor, before any content is written.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) return fail(path.string() + " already exists (use --force to replace it)");
    return fail("cannot create " + path.string() + ": " + std::strerror(errno));
  }
  ::fchmod(fd, mode);
  std::size_t done = 0;
  while (done < content.size()) {
    // A call may take only part of the content. If 100 of 300 bytes are accepted, done becomes 100
    // and the next call offers the remaining 200.
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      // A signal arrived before anything was written, so the same range is tried again.
      if (errno == EINTR) continue;
      // The reason is kept before close, which may change errno.
      std::string why = std::strerror(errno);
      ::close(fd);
      return fail("cannot write " + path.string() + ": " + why);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return fail("cannot write " + path.string() + ": " + std::strerror(errno));
  return {};
}

// Unlike write_new(), this overwrites an existing file and follows links. It is used for
// signatures and manifests, which hold no secret; key files go through write_new().
Result<void> write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail("cannot write " + path.string() + ": " + std::strerror(errno));
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  // Buffered bytes may reach the file only during close(), which sets the fail state when that
  // goes wrong. Checking earlier would miss it.
  if (!out) return fail("cannot write " + path.string());
  return {};
}

// Makes the single-line form used for keys and signatures: base64 over the entire file text,
// comment lines and line ends included, not just over the key or signature line inside it.
std::string b64(const std::string& text) {
  return common::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A view without a copy, so the string must outlive the span and stay unchanged while it is in
// use.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Walks the arguments of one command.
class Args {
 public:
  // first is the index of the first argument after the command. main() passes 2, since argv[0] is
  // the program and argv[1] the command; with nothing after that, the list is empty and done() is
  // true at once.
  Args(int argc, char** argv, int first) : args_(argv + first, argv + argc) {}
  bool done() const { return i_ >= args_.size(); }
  // Has no range check of its own: call it only while done() is false, as the command loops and
  // value() do.
  std::string next() { return args_[i_++]; }
  // Takes the next argument whatever it looks like, so a value may begin with a dash: "-t -x"
  // makes "-x" the comment. The option's name is passed in only for the error text.
  std::string value(const std::string& option) {
    if (done()) throw UsageError{"option " + option + " needs a value"};
    return next();
  }

 private:
  std::vector<std::string> args_;
  std::size_t i_ = 0;
};

// short_name may be null for an option that has only a long form, such as --no-date. The whole
// argument is compared, so "--output=FILE" does not match "--output".
bool is(const std::string& a, const char* short_name, const char* long_name) {
  return (short_name && a == short_name) || a == long_name;
}

int keygen(Args args) {
  fs::path pub = "lumo-release.pub", sec = "lumo-release.key";
  bool force = false;
  while (!args.done()) {
    std::string a = args.next();
    if (is(a, "-h", "--help")) {
      std::cout << kKeygenUsage;
      return 0;
    } else if (is(a, "-p", "--public-key")) {
      pub = args.value(a);
    } else if (is(a, "-s", "--secret-key")) {
      sec = args.value(a);
    } else if (is(a, "-f", "--force")) {
      force = true;
    } else {
      throw UsageError{"unknown argument for keygen: " + a};
    }
  }
  // Both paths are checked before anything is written, so an existing public key file does not
  // leave a new secret key behind without its partner. symlink_status does not follow links, so a
  // dangling link counts as existing too. A file that appears after this check is still refused by
  // write_new().
  if (!force) {
    for (const auto& p : {pub, sec})
      if (fs::exists(fs::symlink_status(p)))
        return fail_with(p.string() + " already exists (use --force to replace it)");
  }
  auto key = release::generate_key_pair();
  std::string secret_text = release::secret_key_file_text(key);
  auto written = write_new(sec, secret_text, 0600, force);
  // The file text and the key are wiped before the result is looked at, so the failure path is
  // covered as well. sodium_memzero is used because a compiler may drop a plain memset of memory
  // that is not read again. The key id and public key stay intact for the lines below.
  sodium_memzero(secret_text.data(), secret_text.size());
  sodium_memzero(key.secret_key.data(), key.secret_key.size());
  if (!written) return fail_with(written.error());
  const std::string public_text = release::public_key_file_text(key);
  auto pub_written = write_new(pub, public_text, 0644, force);
  if (!pub_written) return fail_with(pub_written.error());
  // Messages for the user go to standard error, so standard output carries only the single-line
  // key and can be captured by a script.
  std::cerr << "Key " << release::key_id_hex(key.key_id) << ": public key " << pub.string() << ", secret key "
            << sec.string() << " (owner-only, not password-protected)\n";
  std::cout << b64(public_text) << "\n";
  return 0;
}

int sign(Args args) {
  fs::path sec = "lumo-release.key";
  std::optional<fs::path> output;
  std::optional<std::string> comment;
  std::optional<fs::path> bundle;
  bool legacy = false;
  while (!args.done()) {
    std::string a = args.next();
    if (is(a, "-h", "--help")) {
      std::cout << kSignUsage;
      return 0;
    } else if (is(a, "-s", "--secret-key")) {
      sec = args.value(a);
    } else if (is(a, "-x", "--output")) {
      output = args.value(a);
    } else if (is(a, "-t", "--comment")) {
      comment = args.value(a);
    } else if (is(a, "-l", "--legacy")) {
      legacy = true;
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      // A lone "-" and an empty argument do not get here; they are taken as the bundle's name.
      throw UsageError{"unknown option for sign: " + a};
    } else if (!bundle) {
      bundle = a;
    } else {
      throw UsageError{"sign takes one bundle"};
    }
  }
  if (!bundle) throw UsageError{"sign needs the bundle to sign"};
  // The comment becomes one line of the signature file, so a line break in it would shift the
  // lines that follow. This is checked before the secret key is read.
  if (comment && comment->find_first_of("\r\n") != std::string::npos)
    return fail_with("the trusted comment must be a single line");

  auto secret_text = read_whole(sec);
  if (!secret_text) return fail_with(secret_text.error());
  auto key = release::read_secret_key_text(*secret_text);
  // The text is wiped before the parse result is checked, since it holds the key in the clear
  // whether or not it could be parsed.
  sodium_memzero(secret_text->data(), secret_text->size());
  if (!key) return fail_with(sec.string() + ": " + key.error());

  auto data = read_whole(*bundle);
  if (!data) return fail_with(data.error());
  // For dist/app.msi the default is "timestamp:", the seconds since 1970, a tab, "file:app.msi"
  // and, unless --legacy is given, a tab and "hashed". Only the file name goes in, not the
  // directory.
  if (!comment)
    comment = "timestamp:" + std::to_string(std::time(nullptr)) + "\tfile:" + bundle->filename().string() +
              (legacy ? "" : "\thashed");
  const std::string signature = release::sign(*key, bytes_of(*data), *comment, !legacy);
  // Signing was the last step that needs the secret half. The check below uses only the public
  // key, which read_secret_key_text() filled in.
  sodium_memzero(key->secret_key.data(), key->secret_key.size());

  // Check what was made with the shell's own code before handing it out.
  auto check = updater::verify_bundle(bytes_of(*data), b64(release::public_key_file_text(*key)), b64(signature));
  // Nothing has been written or printed yet, so a signature that fails the check leaves no file
  // behind.
  if (!check) return fail_with("the new signature does not verify: " + check.error());

  // The suffix is added to the full name and does not replace the extension: app.msi gives
  // app.msi.minisig, the same name verify() looks for by default.
  const fs::path out = output ? *output : fs::path(bundle->string() + ".minisig");
  auto written = write_file(out, signature);
  if (!written) return fail_with(written.error());
  std::cerr << "Signature of " << bundle->string() << " written to " << out.string() << "\n";
  std::cout << b64(signature) << "\n";
  return 0;
}

int verify(Args args) {
  std::optional<std::string> pub_b64, sig_b64;
  std::optional<fs::path> pub_file, sig_file, bundle;
  while (!args.done()) {
    std::string a = args.next();
    if (is(a, "-h", "--help")) {
      std::cout << kVerifyUsage;
      return 0;
    } else if (is(a, "-p", "--public-key")) {
      pub_file = args.value(a);
    } else if (is(a, "-P", "--public-key-base64")) {
      pub_b64 = args.value(a);
    } else if (is(a, "-x", "--signature")) {
      sig_file = args.value(a);
    } else if (is(a, "-X", "--signature-base64")) {
      sig_b64 = args.value(a);
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      throw UsageError{"unknown option for verify: " + a};
    } else if (!bundle) {
      bundle = a;
    } else {
      throw UsageError{"verify takes one bundle"};
    }
  }
  if (!bundle) throw UsageError{"verify needs the bundle to check"};
  // The two forms of a key or signature exclude each other, whereas repeating the same option just
  // lets the last value win.
  if (pub_b64 && pub_file) throw UsageError{"give the public key once"};
  if (sig_b64 && sig_file) throw UsageError{"give the signature once"};
  // A key read from a file is encoded here, so verify_bundle() gets the single-line form in both
  // cases. The signature is handled the same way below.
  if (!pub_b64) {
    auto text = read_whole(pub_file.value_or("lumo-release.pub"));
    if (!text) return fail_with(text.error());
    pub_b64 = b64(*text);
  }
  if (!sig_b64) {
    auto text = read_whole(sig_file.value_or(fs::path(bundle->string() + ".minisig")));
    if (!text) return fail_with(text.error());
    sig_b64 = b64(*text);
  }
  auto data = read_whole(*bundle);
  if (!data) return fail_with(data.error());
  auto result = updater::verify_bundle(bytes_of(*data), *pub_b64, *sig_b64);
  if (!result) return fail_with(result.error());
  // The result is already decided; decoding again serves only to show the trusted comment, and a
  // failure here merely leaves that line out.
  auto sig = updater::decode_signature(*sig_b64);
  std::cout << "Signature verified\n";
  if (sig) std::cout << "Trusted comment: " << sig->trusted_comment << "\n";
  return 0;
}

// "@app.msi.minisig" reads that file and encodes its text as sign() does when it prints the
// single-line form. Any other value, an empty one included, is passed on unchanged and unchecked.
Result<std::string> signature_arg(const std::string& value) {
  if (!value.empty() && value[0] == '@') {
    auto text = read_whole(value.substr(1));
    if (!text) return fail(text.error());
    return b64(*text);
  }
  return value;
}

int manifest(Args args) {
  release::ManifestInput input;
  bool have_version = false, no_date = false;
  fs::path output = "latest.json";
  while (!args.done()) {
    std::string a = args.next();
    if (is(a, "-h", "--help")) {
      std::cout << kManifestUsage;
      return 0;
    } else if (is(a, "-v", "--version")) {
      input.version = args.value(a);
      have_version = true;
    } else if (is(a, "-n", "--notes")) {
      input.notes = args.value(a);
    } else if (is(a, "-N", "--notes-file")) {
      auto text = read_whole(args.value(a));
      if (!text) return fail_with(text.error());
      // --notes and --notes-file fill the same field, so the one given last wins.
      input.notes = *text;
    } else if (is(a, "-d", "--date")) {
      input.pub_date = args.value(a);
    } else if (is(a, nullptr, "--no-date")) {
      no_date = true;
    } else if (is(a, "-P", "--platform")) {
      // The three declarations are evaluated from left to right, which matches the order KEY URL
      // SIGNATURE. As arguments of a single function call their order would not be fixed.
      std::string key = args.value(a), url = args.value(a), sig_text = args.value(a);
      auto sig = signature_arg(sig_text);
      if (!sig) return fail_with(sig.error());
      input.platforms.emplace_back(key, url, *sig);
    } else if (is(a, "-u", "--url")) {
      input.url = args.value(a);
    } else if (is(a, "-S", "--signature")) {
      auto sig = signature_arg(args.value(a));
      if (!sig) return fail_with(sig.error());
      input.signature = *sig;
    } else if (is(a, "-o", "--output")) {
      output = args.value(a);
    } else {
      throw UsageError{"unknown argument for manifest: " + a};
    }
  }
  // The flag tells a missing option from an empty value: --version "" passes here and goes on to
  // write_manifest().
  if (!have_version) throw UsageError{"manifest needs --version"};
  if (no_date && input.pub_date) throw UsageError{"give --date or --no-date, not both"};
  if (!no_date && !input.pub_date) input.pub_date = release::now_rfc3339();

  // The text is complete before the output is opened, so a rejected manifest leaves an existing
  // file as it was.
  auto text = release::write_manifest(input);
  if (!text) return fail_with(text.error());
  if (output == "-") {
    std::cout << *text;
    return 0;
  }
  auto written = write_file(output, *text);
  if (!written) return fail_with(written.error());
  std::cerr << "Manifest for " << input.version << " written to " << output.string() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string command = argv[1];
  try {
    if (command == "-h" || command == "--help" || command == "help") {
      std::cout << kUsage;
      return 0;
    }
    // A negative result means failure; 1 only means that the library was already initialised. Help
    // on its own is answered before this and does not depend on it.
    if (sodium_init() < 0) return fail_with("libsodium could not be initialised");
    if (command == "keygen") return keygen(Args(argc, argv, 2));
    if (command == "sign") return sign(Args(argc, argv, 2));
    if (command == "verify") return verify(Args(argc, argv, 2));
    if (command == "manifest") return manifest(Args(argc, argv, 2));
    throw UsageError{"unknown command: " + command};
  } catch (const UsageError& e) {
    // The hint names the command, as in 'lumo-release sign --help'. When the first argument is
    // itself an option, it is left out and the hint points to the general help.
    std::cerr << "lumo-release: " << e.text << " (see 'lumo-release " << (command.starts_with("-") ? "" : command + " ")
              << "--help')\n";
    return 2;
  } catch (const std::exception& e) {
    // Covers exceptions from the standard library, such as a file system error or lack of memory,
    // so they end with a message and status 1 instead of terminating the program.
    return fail_with(e.what());
  }
}
