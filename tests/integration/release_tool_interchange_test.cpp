// lumo-release against the real minisign program, and its manifests against
// the shell's own reader and feed check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/base64.hpp"
#include "support/files.hpp"
#include "support/https_server.hpp"
#include "support/minisign_cli.hpp"
#include "support/paths.hpp"
#include "updater/feed/manifest.hpp"
#include "updater/feed/updater.hpp"
#include "updater/verify/minisign.hpp"

namespace fs = std::filesystem;
using lumo::test::read_file;
using lumo::test::run_program;
using lumo::test::RunResult;

namespace {

// Runs the built lumo-release program, and minisign beside it, as child processes on files in a
// folder of the test's own. The tests judge a run by its exit code, its two output streams and the
// files it leaves. What one program writes is then given to the other, or to the updater library,
// so both sides must agree on the formats.
class ReleaseTool : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_ = (lumo::test::build_dir() / "lumo-release").string();
    // A fatal failure in SetUp keeps the test body from running, so a missing program gives this
    // one message and no string of failed runs.
    ASSERT_TRUE(fs::exists(tool_)) << "build the lumo-release target first";
    // The running test's name is part of the folder name, so tests can't find each other's keys,
    // signatures or manifests.
    dir_ = lumo::test::fresh_dir(std::string("release-tool-") +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The name contains spaces, so each test that passes the bundle also shows that such a path
    // survives as one argument.
    bundle_ = dir_ / "Orkano Lumo_1.45.0_x64_en-US.msi";
    lumo::test::write_file(bundle_, lumo::test::random_bytes(200000, 3));
  }

  RunResult tool(const std::vector<std::string>& args) { return run_program(tool_, args); }
  static RunResult minisign(const std::vector<std::string>& args) { return run_program("minisign", args); }
  // Drops the newlines at the end, so what the tool prints can be compared with b64() of a file or
  // passed on as an argument.
  static std::string line(const RunResult& r) {
    std::string s = r.output;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Encodes the whole file, comment lines and line ends included, not just the key or signature
  // line. This is the form the updater's settings and the manifests carry.
  static std::string b64(const fs::path& file) {
    std::string text = read_file(file);
    return lumo::common::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  std::string p(const char* name) const { return (dir_ / name).string(); }

  std::string tool_;
  fs::path dir_;
  fs::path bundle_;
};

TEST_F(ReleaseTool, KeygenWritesStandardFilesAndTheConfigLine) {
  auto r = tool({"keygen", "-p", p("k.pub"), "-s", p("k.key")});
  ASSERT_EQ(r.code, 0) << r.error;
  const std::string config = line(r);
  // 152 base64 characters stand for 112 to 114 bytes, the size of the complete public key file. A
  // bare key line would come out much shorter.
  EXPECT_EQ(config.size(), 152u);
  EXPECT_EQ(config, b64(dir_ / "k.pub"));
  // The shell reads it as a key.
  EXPECT_TRUE(lumo::updater::decode_public_key(config).ok());

  struct stat st {};
  ASSERT_EQ(::stat(p("k.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The secret never reaches the output.
  const std::string secret_file = read_file(dir_ / "k.key");
  // Skips the comment line and takes the start of the key line. Looking for just its first 40
  // characters also catches output that repeats only part of the line.
  const std::string secret_line = secret_file.substr(secret_file.find('\n') + 1, 100);
  EXPECT_EQ(r.output.find(secret_line.substr(0, 40)), std::string::npos);
  EXPECT_EQ(r.error.find(secret_line.substr(0, 40)), std::string::npos);

  // Existing files are kept unless --force.
  auto again = tool({"keygen", "-p", p("k.pub"), "-s", p("k.key")});
  EXPECT_NE(again.code, 0);
  EXPECT_NE(again.error.find("already exists"), std::string::npos) << again.error;
  // One newline means the refusal is a single line, without a usage text after it.
  EXPECT_EQ(std::count(again.error.begin(), again.error.end(), '\n'), 1);
  EXPECT_EQ(read_file(dir_ / "k.key"), secret_file);
  auto forced = tool({"keygen", "-p", p("k.pub"), "-s", p("k.key"), "--force"});
  ASSERT_EQ(forced.code, 0) << forced.error;
  // New content shows that --force made another key. The mode is checked again because overwriting
  // must leave the file as private as the first run did.
  EXPECT_NE(read_file(dir_ / "k.key"), secret_file);
  ASSERT_EQ(::stat(p("k.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ReleaseTool, OurSignaturesVerifyWithMinisign) {
  ASSERT_EQ(tool({"keygen", "-p", p("k.pub"), "-s", p("k.key")}).code, 0);
  for (bool legacy : {false, true}) {
    // Both passes name the same signature file. The second must replace the first, or the printed
    // line would no longer match the file.
    std::vector<std::string> args = {"sign", "-s", p("k.key"), "-x", p("b.minisig"), bundle_.string()};
    if (legacy) args.push_back("--legacy");
    auto s = tool(args);
    ASSERT_EQ(s.code, 0) << s.error;
    EXPECT_EQ(line(s), b64(dir_ / "b.minisig"));
    auto v = minisign({"-V", "-p", p("k.pub"), "-m", bundle_.string(), "-x", p("b.minisig")});
    EXPECT_EQ(v.code, 0) << (legacy ? "legacy: " : "prehashed: ") << v.output << v.error;
    auto sig = lumo::updater::decode_signature(line(s));
    ASSERT_TRUE(sig.ok());
    // Without --legacy the signature must be marked as prehashed, with it not. Verification alone
    // would not show that the option had any effect.
    EXPECT_EQ(sig->prehashed(), !legacy);
  }
  // A trusted comment of our choosing is covered by the global signature.
  auto s = tool({"sign", "-s", p("k.key"), "-t", "lumo 1.45.0", bundle_.string()});
  ASSERT_EQ(s.code, 0) << s.error;
  auto v = minisign({"-V", "-p", p("k.pub"), "-m", bundle_.string()});
  EXPECT_EQ(v.code, 0) << v.error;
  EXPECT_NE(v.output.find("lumo 1.45.0"), std::string::npos);
}

TEST_F(ReleaseTool, MinisignSignaturesVerifyWithOurTool) {
  auto key = lumo::test::minisign_generate(dir_, "m");
  for (bool legacy : {false, true}) {
    auto sig = lumo::test::minisign_sign(key, bundle_, "lumo 1.45.0", legacy);
    // The key and signature go in twice: as files with -p and -x, then as base64 text with -P and
    // -X. Both ways must accept the same signature.
    auto v = tool({"verify", "-p", key.public_key_file.string(), "-x", sig.string(), bundle_.string()});
    EXPECT_EQ(v.code, 0) << v.error;
    auto v64 = tool({"verify", "-P", b64(key.public_key_file), "-X", b64(sig), bundle_.string()});
    EXPECT_EQ(v64.code, 0) << v64.error;
  }
  // Failures print the shell's own text, one line, non-zero exit.
  auto sig = lumo::test::minisign_sign(key, bundle_, "lumo 1.45.0");
  std::string changed = read_file(bundle_);
  // Flips one bit and keeps the length, so only the signature over the content can tell the two
  // files apart.
  changed[100] ^= 1;
  lumo::test::write_file(dir_ / "changed.msi", changed);
  auto bad = tool({"verify", "-p", key.public_key_file.string(), "-x", sig.string(), p("changed.msi")});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.error, "lumo-release: The signature verification failed\n");

  // The bundle and signature are intact here and only the key differs. This must give its own
  // message, not the one for changed content.
  auto other = lumo::test::minisign_generate(dir_, "other");
  auto wrong = tool({"verify", "-p", other.public_key_file.string(), "-x", sig.string(), bundle_.string()});
  EXPECT_EQ(wrong.code, 1);
  EXPECT_EQ(wrong.error, "lumo-release: The signature was created with a different key than the one provided\n");

  auto not_b64 = tool({"verify", "-P", "not base64", "-x", sig.string(), bundle_.string()});
  EXPECT_EQ(not_b64.code, 1);
  // The space in "not base64" has character code 32 and stands at offset 3, counted from zero.
  EXPECT_EQ(not_b64.error, "lumo-release: Invalid symbol 32, offset 3.\n");
}

TEST_F(ReleaseTool, KeysWorkInBothDirections) {
  // A minisign key (minisign -G -W) signing with our tool.
  auto mkey = lumo::test::minisign_generate(dir_, "m");
  auto s = tool({"sign", "-s", mkey.secret_key_file.string(), "-x", p("ours.minisig"), bundle_.string()});
  ASSERT_EQ(s.code, 0) << s.error;
  auto v = minisign({"-V", "-p", mkey.public_key_file.string(), "-m", bundle_.string(), "-x", p("ours.minisig")});
  EXPECT_EQ(v.code, 0) << v.error;

  // Our key signing with minisign.
  ASSERT_EQ(tool({"keygen", "-p", p("k.pub"), "-s", p("k.key")}).code, 0);
  // The tool's two files stand in for a generated pair, public key first, so the signing helper
  // uses them like minisign's own.
  lumo::test::MinisignKey ours{dir_ / "k.pub", dir_ / "k.key"};
  auto sig = lumo::test::minisign_sign(ours, bundle_, "from minisign");
  auto mv = minisign({"-V", "-p", p("k.pub"), "-m", bundle_.string(), "-x", sig.string()});
  EXPECT_EQ(mv.code, 0) << mv.error;
  auto ov = tool({"verify", "-p", p("k.pub"), "-x", sig.string(), bundle_.string()});
  EXPECT_EQ(ov.code, 0) << ov.error;

  // A damaged secret key is refused, without echoing it.
  std::string text = read_file(dir_ / "k.key");
  // The position is counted from the newline, so +80 is the 80th character of the key line.
  // Swapping in 'A' or 'B' always changes it and keeps the text valid base64, so the refusal must
  // come from a check of the key's content.
  auto at = text.find('\n') + 80;
  text[at] = text[at] == 'A' ? 'B' : 'A';
  lumo::test::write_file(dir_ / "bad.key", text);
  auto refused = tool({"sign", "-s", p("bad.key"), bundle_.string()});
  EXPECT_NE(refused.code, 0);
  EXPECT_NE(refused.error.find("damaged"), std::string::npos) << refused.error;
  // These 40 characters lie before the changed one, so they are the same in the good key and the
  // damaged one.
  EXPECT_EQ(refused.error.find(text.substr(text.find('\n') + 1, 40)), std::string::npos);
}

TEST_F(ReleaseTool, ManifestIsAcceptedAndOffersTheRelease) {
  ASSERT_EQ(tool({"keygen", "-p", p("k.pub"), "-s", p("k.key")}).code, 0);
  auto s = tool({"sign", "-s", p("k.key"), "-x", p("b.minisig"), bundle_.string()});
  ASSERT_EQ(s.code, 0);
  // The printed line is the signature as manifests carry it. The second platform below gives "@"
  // and a file name instead, which the tool has to read and encode itself.
  const std::string sig = line(s);

  // Per-platform form with two entries, one given as a signature file.
  auto m = tool({"manifest", "--version", "1.45.0", "--notes", "Faster start", "--date", "2025-01-31T12:00:00Z",
                 "--platform", "windows-x86_64-msi", "https://cdn.example/lumo.msi", sig, "--platform", "linux-x86_64",
                 "https://cdn.example/lumo.AppImage", "@" + p("b.minisig"), "-o", p("latest.json")});
  ASSERT_EQ(m.code, 0) << m.error;
  auto doc = nlohmann::json::parse(read_file(dir_ / "latest.json"));
  auto read = lumo::updater::read_manifest(doc);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->version.to_string(), "1.45.0");
  // The system, architecture and bundle kind together must lead to the "windows-x86_64-msi" entry,
  // not to the Linux one.
  auto entry = lumo::updater::choose_platform(*read, {"windows", "x86_64", "msi", std::nullopt});
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->url, "https://cdn.example/lumo.msi");
  EXPECT_EQ(entry->signature, sig);

  // Single-bundle form, served to the shell's feed check.
  auto single =
      tool({"manifest", "-v", "1.45.0", "-u", "https://cdn.example/lumo.msi", "-S", sig, "-o", p("single.json")});
  ASSERT_EQ(single.code, 0) << single.error;
  lumo::test::bypass_proxies_for_loopback();
  lumo::test::TestCa ca(dir_, "feed");
  // The certificate comes from a CA made for this test. The updater accepts it only because
  // extra_ca_file below names that CA.
  lumo::test::HttpsServer server(ca.issue_loopback("feed"));
  const std::string body = read_file(dir_ / "single.json");
  server.routes().Get("/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  server.start();
  lumo::updater::UpdaterConfig settings;
  settings.endpoints = {server.url("/latest.json")};
  settings.pubkey = b64(dir_ / "k.pub");
  settings.extra_ca_file = ca.cert_file().string();
  lumo::updater::RunningProgram env;
  env.product_name = "Orkano Lumo";
  // Must stay below the manifest's 1.45.0, or the feed check would have nothing to offer.
  env.current_version = "1.44.30";
  env.executable = dir_ / "orkano-lumo";
  auto updater = lumo::updater::build_updater(settings, env);
  ASSERT_TRUE(updater.ok()) << updater.error();
  auto offer = updater->check();
  ASSERT_TRUE(offer.ok()) << offer.error();
  // The check can succeed without finding an update, so a good result and a present offer are two
  // separate conditions.
  ASSERT_TRUE(offer->has_value());
  EXPECT_EQ((*offer)->version, "1.45.0");
  EXPECT_EQ((*offer)->signature, sig);
  ASSERT_TRUE((*offer)->date.has_value());  // the date defaults to now
}

TEST_F(ReleaseTool, ManifestsTheShellWouldRejectAreNotWritten) {
  ASSERT_EQ(tool({"keygen", "-p", p("k.pub"), "-s", p("k.key")}).code, 0);
  auto s = tool({"sign", "-s", p("k.key"), bundle_.string()});
  const std::string sig = line(s);
  // In order: a version with two parts, a URL that isn't one, a date that can't be read, a
  // relative URL, a URL without a signature, base64 that is no signature, and the same platform
  // twice. Here -P names a platform, while for verify it is the public key.
  const std::vector<std::vector<std::string>> cases = {
      {"-v", "1.45", "-u", "https://x/b", "-S", sig},
      {"-v", "1.45.0", "-u", "not a url", "-S", sig},
      {"-v", "1.45.0", "-d", "tomorrow", "-u", "https://x/b", "-S", sig},
      {"-v", "1.45.0", "-P", "linux-x86_64", "relative/path", sig},
      {"-v", "1.45.0", "-u", "https://x/b"},
      {"-v", "1.45.0", "-u", "https://x/b", "-S", "bm90IGEgc2lnbmF0dXJl"},
      {"-v", "1.45.0", "-P", "linux-x86_64", "https://x/a", sig, "-P", "linux-x86_64", "https://x/b", sig},
  };
  // Takes a copy, as the command and output path are added to it. Afterwards args[2] is the
  // version and args[3] the option after it, which name the case in a failure.
  for (auto args : cases) {
    args.insert(args.begin(), "manifest");
    args.insert(args.end(), {"-o", p("latest.json")});
    auto r = tool(args);
    EXPECT_NE(r.code, 0) << args[2] << " " << args[3];
    EXPECT_EQ(std::count(r.error.begin(), r.error.end(), '\n'), 1) << r.error;
    EXPECT_TRUE(r.error.starts_with("lumo-release: ")) << r.error;
    // All cases share this output path, so a file written by one would make the later ones fail
    // too.
    EXPECT_FALSE(fs::exists(dir_ / "latest.json"));
  }
}

TEST_F(ReleaseTool, HelpAndUsageErrors) {
  for (const char* cmd : {"keygen", "sign", "verify", "manifest"}) {
    auto h = tool({cmd, "--help"});
    EXPECT_EQ(h.code, 0);
    EXPECT_TRUE(h.output.starts_with(std::string("Usage: lumo-release ") + cmd)) << h.output;
  }
  EXPECT_EQ(tool({"--help"}).code, 0);
  auto unknown = tool({"publish"});
  // Code 2 stands for a wrong command line. A failed verification ends with 1, so scripts can tell
  // them apart.
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(std::count(unknown.error.begin(), unknown.error.end(), '\n'), 1);
  auto missing = tool({"sign"});
  EXPECT_EQ(missing.code, 2);
}

}  // namespace
