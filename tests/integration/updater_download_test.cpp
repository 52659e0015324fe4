// Bundle download and signature check against a loopback HTTPS server, with
// signatures made by the real minisign program.
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/https_server.hpp"
#include "support/minisign_cli.hpp"
#include "support/minisign_fixture.hpp"
#include "support/paths.hpp"
#include "updater/feed/updater.hpp"

using namespace lumo::updater;
using lumo::test::HttpsServer;
using lumo::test::TestCa;
using lumo::test::to_base64;

namespace {

// Downloads through the updater's download() from a local HTTPS server. Keys, CA and bundle are
// made once for the suite, while each test gets a fresh server. A test builds an offer for one of
// the routes, and run() records the callbacks in a Trace, so the order of pieces, finish and
// result can be checked as well as the bytes.
class UpdaterDownload : public ::testing::Test {
 protected:
  // The shared objects are static pointers, so the route handlers reach the bundle without
  // captures. The folder comes first because the CA, the keys and the bundle file are put in it.
  static void SetUpTestSuite() {
    lumo::test::bypass_proxies_for_loopback();
    dir_ = new std::filesystem::path(lumo::test::fresh_dir("updater-download"));
    ca_ = new TestCa(*dir_, "download");
    key_ = new lumo::test::MinisignKey(lumo::test::minisign_generate(*dir_, "release"));
    other_ = new lumo::test::MinisignKey(lumo::test::minisign_generate(*dir_, "other"));

    // Large enough to arrive in many pieces.
    bundle_ = new std::string(lumo::test::random_bytes(300 * 1024 + 17, 7));
    bundle_file_ = new std::filesystem::path(*dir_ / "lumo_1.45.0_amd64.deb");
    lumo::test::write_file(*bundle_file_, *bundle_);
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
    delete bundle_;
    delete bundle_file_;
    delete ca_;
    delete dir_;
  }

  void SetUp() override {
    // Tests may stop or replace their server without touching the next test. The certificate still
    // comes from the shared CA, so offers need no other trust settings.
    server_ = std::make_unique<HttpsServer>(ca_->issue_loopback("server"));
    auto& s = server_->routes();
    s.Get("/bundle", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(*bundle_, "application/octet-stream");
      res.set_header("X-Seen-Accept", req.get_header_value("Accept"));
    });
    s.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      // Sends no Content-Length. The 307217 bytes go out as 15 chunks of 20000 and one of 7217,
      // then done() ends the body.
      res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= bundle_->size()) {
          sink.done();
          return true;
        }
        size_t n = std::min<size_t>(20000, bundle_->size() - offset);
        sink.write(bundle_->data() + offset, n);
        return true;
      });
    });
    s.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      // Announces the full size but sends 50000 bytes at offsets 0 and 50000. At 100000 it returns
      // false, which drops the connection with the body incomplete.
      res.set_content_provider(bundle_->size(), "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset >= 100000) return false;
                                 sink.write(bundle_->data() + offset, 50000);
                                 return true;
                               });
    });
    // Answers with whatever status the path names, including codes without a standard text such as
    // 599.
    s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("no", "text/plain");
    });
    server_->start();
  }

  static std::string pubkey(const lumo::test::MinisignKey& key) {
    return to_base64(lumo::test::read_file(key.public_key_file));
  }
  static std::string signature(const std::filesystem::path& sig_file) {
    return to_base64(lumo::test::read_file(sig_file));
  }

  // Builds by hand what a feed check would return, so a test can choose route, signature and key
  // freely. The address is taken from the current server_, so call this after a test has replaced
  // its server.
  ReleaseOffer offer(const std::string& path, const std::string& sig, const std::string& key = pubkey(*key_)) {
    ReleaseOffer o;
    o.version = "1.45.0";
    o.current_version = "1.44.30";
    o.download_url = server_->url(path);
    o.signature = sig;
    o.pubkey = key;
    o.client.user_agent = user_agent("1.44.30");
    o.client.extra_ca_file = ca_->cert_file().string();
    return o;
  }

  // Records one download: each piece's size, the total announced with it, how often the finish
  // callback ran, and the sum of the pieces at that moment.
  struct Trace {
    std::vector<std::size_t> pieces;
    std::vector<std::optional<std::uint64_t>> totals;
    int finished = 0;
    std::size_t bytes_when_finished = 0;
  };

  // The trace is filled through references during the call, so use a new one for each download; an
  // old one would carry its finish count over. A piece that arrives after the finish fails the
  // test here.
  lumo::Result<std::vector<std::uint8_t>> run(const ReleaseOffer& o, Trace& t) {
    return download(
        o,
        [&](std::size_t piece, std::optional<std::uint64_t> total) {
          EXPECT_EQ(t.finished, 0) << "piece after finish";
          t.pieces.push_back(piece);
          t.totals.push_back(total);
        },
        [&] {
          ++t.finished;
          for (auto p : t.pieces) t.bytes_when_finished += p;
        });
  }

  static std::filesystem::path* dir_;
  static TestCa* ca_;
  static lumo::test::MinisignKey* key_;
  static lumo::test::MinisignKey* other_;
  static std::string* bundle_;
  static std::filesystem::path* bundle_file_;
  std::unique_ptr<HttpsServer> server_;
};
std::filesystem::path* UpdaterDownload::dir_ = nullptr;
TestCa* UpdaterDownload::ca_ = nullptr;
lumo::test::MinisignKey* UpdaterDownload::key_ = nullptr;
lumo::test::MinisignKey* UpdaterDownload::other_ = nullptr;
std::string* UpdaterDownload::bundle_ = nullptr;
std::filesystem::path* UpdaterDownload::bundle_file_ = nullptr;

TEST_F(UpdaterDownload, MinisignSignaturesVerifyInBothModes) {
  for (bool legacy : {false, true}) {
    auto sig = lumo::test::minisign_sign(*key_, *bundle_file_, "lumo 1.45.0", legacy);
    Trace t;
    auto r = run(offer("/bundle", signature(sig)), t);
    ASSERT_TRUE(r.ok()) << (legacy ? "legacy: " : "prehashed: ") << r.error();
    EXPECT_EQ(std::string(r->begin(), r->end()), *bundle_);
    EXPECT_EQ(t.finished, 1);
    EXPECT_EQ(t.bytes_when_finished, bundle_->size());
    // More than one piece shows that progress is reported while the body arrives, not once at the
    // end.
    EXPECT_GT(t.pieces.size(), 1u);
    // The total is the size of the whole bundle in each call, not what remains.
    for (auto total : t.totals) EXPECT_EQ(total, bundle_->size());
  }
}

TEST_F(UpdaterDownload, TamperingFailsAfterTheFinishedCallback) {
  auto sig_file = lumo::test::minisign_sign(*key_, *bundle_file_, "lumo 1.45.0");
  const std::string sig_text = lumo::test::read_file(sig_file);

  // A changed byte in the bundle the server sends, in either signature mode,
  // with or without an announced size: the digest taken while the pieces
  // arrive must not let it through.
  const std::string legacy_text =
      lumo::test::read_file(lumo::test::minisign_sign(*key_, *bundle_file_, "lumo 1.45.0", true));
  // The loop changes the shared bundle itself, as the handlers send from it. It is put back right
  // after each download and before the fatal checks, so a failing case can't leave a damaged
  // bundle to later tests.
  const std::string original = *bundle_;
  const struct {
    // The offsets cover the first byte, the last and two inside. 20000 * 5 + 3 is the fourth byte
    // of the sixth chunk.
    const char* path;
    std::size_t at;
    const std::string* sig;
  } changes[] = {
      {"/bundle", 12345, &sig_text},
      {"/bundle", 0, &sig_text},
      {"/bundle", original.size() - 1, &sig_text},
      {"/chunked", 20000 * 5 + 3, &sig_text},
      {"/bundle", 12345, &legacy_text},
      {"/chunked", original.size() - 1, &legacy_text},
  };
  for (const auto& c : changes) {
    (*bundle_)[c.at] ^= 0x20;
    Trace t;
    auto changed = run(offer(c.path, to_base64(*c.sig)), t);
    *bundle_ = original;
    const std::string where =
        std::string(c.path) + " byte " + std::to_string(c.at) + (c.sig == &legacy_text ? " (legacy)" : " (prehashed)");
    ASSERT_FALSE(changed.ok()) << where;
    EXPECT_EQ(changed.error(), "The signature verification failed") << where;
    EXPECT_EQ(t.finished, 1) << where;
  }

  // A changed trusted comment.
  std::string comment = sig_text;
  // The search includes the comment's own text because "untrusted comment:" in the first line also
  // contains "trusted comment:".
  auto at = comment.find("trusted comment: lumo 1.45.0");
  ASSERT_NE(at, std::string::npos);
  // 28 is the length of the text found, so just the last digit changes. The bundle still matches
  // its signature; only the global signature covers this comment.
  comment.replace(at, 28, "trusted comment: lumo 1.45.1");
  Trace t2;
  auto edited = run(offer("/bundle", to_base64(comment)), t2);
  ASSERT_FALSE(edited.ok());
  EXPECT_EQ(edited.error(), "The signature verification failed");

  // Another key.
  Trace t3;
  auto other = run(offer("/bundle", to_base64(sig_text), pubkey(*other_)), t3);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "The signature was created with a different key than the one provided");
  // Even with the wrong key the whole bundle is fetched first; the mismatch is reported after the
  // finish callback.
  EXPECT_EQ(t3.finished, 1);
}

TEST_F(UpdaterDownload, RefusedDownloads) {
  // The backticks are part of the message. 599 has no standard reason text and must get the
  // placeholder.
  const std::pair<int, const char*> cases[] = {
      {404, "`Download request failed with status: 404 Not Found`"},
      {500, "`Download request failed with status: 500 Internal Server Error`"},
      {403, "`Download request failed with status: 403 Forbidden`"},
      {599, "`Download request failed with status: 599 <unknown status code>`"},
  };
  for (const auto& [status, text] : cases) {
    Trace t;
    // "unused" is not valid base64, yet the error must name the status: a refused request ends
    // before the signature is looked at.
    auto r = run(offer("/status/" + std::to_string(status), "unused"), t);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), text);
    EXPECT_TRUE(t.pieces.empty());
    EXPECT_EQ(t.finished, 0);
  }
}

TEST_F(UpdaterDownload, WithoutContentLengthNoTotalIsAnnounced) {
  auto sig = lumo::test::minisign_sign(*key_, *bundle_file_, "lumo 1.45.0");
  Trace t;
  auto r = run(offer("/chunked", signature(sig)), t);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->size(), bundle_->size());
  // Without this check the loop below would pass on an empty list.
  ASSERT_FALSE(t.totals.empty());
  for (auto total : t.totals) EXPECT_FALSE(total.has_value());
}

TEST_F(UpdaterDownload, BodyThatBreaksOff) {
  Trace t;
  auto r = run(offer("/cut", "unused"), t);
  ASSERT_FALSE(r.ok());
  // Just the beginning is compared, since the text after "curl: " comes from the library and can
  // differ.
  EXPECT_TRUE(r.error().starts_with("request or response body error for url (" + server_->url("/cut") + "): curl: "))
      << r.error();
  // Pieces were reported before the break, but the finish callback must not run for an incomplete
  // body.
  EXPECT_FALSE(t.pieces.empty());
  EXPECT_EQ(t.finished, 0);
}

TEST_F(UpdaterDownload, AcceptHeader) {
  std::string seen;
  // SetUp's server already has a "/bundle" route. A new server with only this handler makes sure
  // that the header is seen here.
  server_->stop();
  server_ = std::make_unique<HttpsServer>(ca_->issue_loopback("server"));
  server_->routes().Get("/bundle", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req.get_header_value("Accept");
    res.status = 404;
  });
  server_->start();
  Trace t;
  (void)run(offer("/bundle", "unused"), t);
  EXPECT_EQ(seen, "application/octet-stream");
  auto o = offer("/bundle", "unused");
  // A header set in the offer must replace the default Accept value, not be sent beside it.
  o.client.headers = {{"Accept", "*/*"}};
  Trace t2;
  (void)run(o, t2);
  EXPECT_EQ(seen, "*/*");
}

TEST_F(UpdaterDownload, SignatureTextFailuresFromTheManifest) {
  Trace t1, t2, t3;
  auto not_base64 = run(offer("/bundle", "bm90 base64"), t1);
  ASSERT_FALSE(not_base64.ok());
  // The space in "bm90 base64" is character 32 at offset 4.
  EXPECT_EQ(not_base64.error(), "Invalid symbol 32, offset 4.");
  // The lone byte e9 is not valid UTF-8, so the base64 step succeeds and the text step fails. The
  // message quotes the base64 form, not the decoded bytes.
  const std::string latin1 = to_base64("caf\xe9");
  auto not_utf8 = run(offer("/bundle", latin1), t2);
  ASSERT_FALSE(not_utf8.ok());
  EXPECT_TRUE(not_utf8.error().starts_with("The signature " + latin1 + " could not be decoded"));
  // Decodes to proper text, but one line is too few for a signature file, so the failure comes
  // from the minisign parser.
  auto garbage = run(offer("/bundle", to_base64("one line only")), t3);
  EXPECT_EQ(garbage.error(), "Invalid encoding in minisign data");
}

// The digest taken as the pieces are stored, over a bundle of several MiB:
// with an announced size, and without one (the buffer then moves as it
// grows); a byte changed in the first, a middle or the last piece. A change
// fails only after the last piece and the finished callback, with the same text.
TEST_F(UpdaterDownload, StreamedDigestFailsOnlyAfterTheLastPiece) {
  const std::string big = lumo::test::random_bytes(5 * 1024 * 1024 + 123, 11);
  const auto big_file = *dir_ / "big.msi";
  lumo::test::write_file(big_file, big);
  const std::string sig = signature(lumo::test::minisign_sign(*key_, big_file, "lumo 1.45.0"));

  // The handlers send this string by reference, so each case sets its content between downloads.
  // The signature is made over the unchanged big.
  std::string served;
  server_->stop();
  server_ = std::make_unique<HttpsServer>(ca_->issue_loopback("server"));
  server_->routes().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(served, "application/octet-stream");
  });
  server_->routes().Get("/big-chunked", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
      if (offset >= served.size()) {
        sink.done();
        return true;
      }
      sink.write(served.data() + offset, std::min<size_t>(20000, served.size() - offset));
      return true;
    });
  });
  server_->start();

  // The bundle has 5243003 bytes. 5 falls in the first piece, 2621447 near the middle and size - 1
  // on the last byte; 3000001 is the second byte of the 151st chunk of 20000.
  const struct {
    const char* path;
    std::optional<std::size_t> changed;
  } cases[] = {
      {"/big", std::nullopt},    {"/big-chunked", std::nullopt}, {"/big", 5},
      {"/big", 2621447},         {"/big", big.size() - 1},       {"/big-chunked", big.size() - 1},
      {"/big-chunked", 3000001},
  };
  for (const auto& c : cases) {
    // Starts from the good bytes again, so each case has at most one changed byte.
    served = big;
    if (c.changed) served[*c.changed] ^= 0x01;
    auto o = offer(c.path, sig);
    Trace t;
    auto r = run(o, t);
    const std::string where = std::string(c.path) + (c.changed ? " byte " + std::to_string(*c.changed) : "");
    EXPECT_EQ(t.finished, 1) << where;
    // Holds for changed bundles too: a bad byte near the start must not end the download early.
    EXPECT_EQ(t.bytes_when_finished, big.size()) << where;
    if (!c.changed) {
      ASSERT_TRUE(r.ok()) << where << ": " << r.error();
      // Comparing inside EXPECT_TRUE keeps a failure from printing both strings of over 5 MB.
      EXPECT_TRUE(std::string(r->begin(), r->end()) == big) << where;
    } else {
      ASSERT_FALSE(r.ok()) << where;
      EXPECT_EQ(r.error(), "The signature verification failed") << where;
    }
  }
}

}  // namespace
