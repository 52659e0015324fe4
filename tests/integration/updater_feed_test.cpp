// The feed check against a real HTTPS server on loopback, scripted per case.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "support/https_server.hpp"
#include "support/paths.hpp"
#include "updater/feed/updater.hpp"

using namespace lumo::updater;
using lumo::test::HttpsServer;
using lumo::test::TestCa;

namespace {

// The leading "v" in the version is dropped in the offer (see the version cases), and the single
// platform key matches the linux and x86_64 that env() reports, so a check with default arguments
// yields an offer.
const char* kValid =
    R"({"version":"v1.45.0","notes":"New things","pub_date":"2025-01-31T12:00:00Z",
        "platforms":{"linux-x86_64":{"url":"https://cdn.example/lumo.deb","signature":"c2ln"}}})";

// A typical case starts a scripted server with serve(), points settings() at its URLs and calls
// check(), which builds an updater and runs one check. The CA and its folder are shared by the
// whole suite; the servers belong to the single case.
class UpdaterFeed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lumo::test::bypass_proxies_for_loopback();
    // Static pointers let both objects be built at suite start instead of during static
    // initialisation. The suite owns them until TearDownTestSuite.
    dir_ = new std::filesystem::path(lumo::test::fresh_dir("updater-feed"));
    ca_ = new TestCa(*dir_, "feed");
  }
  static void TearDownTestSuite() {
    // Released in reverse order of creation, because the CA was built from the folder path.
    // Deleting dir_ frees the path object, not the folder on disk.
    delete ca_;
    delete dir_;
  }

  // A started server on a fresh loopback certificate, routes set by `script`.
  std::unique_ptr<HttpsServer> serve(const std::function<void(httplib::Server&)>& script) {
    // Routes are set before start(), so no request meets a half-scripted server. Scripts often
    // capture a test's locals by reference; those locals must be declared before the returned
    // server so that they outlive its handlers.
    auto server = std::make_unique<HttpsServer>(ca_->issue_loopback("server"));
    script(server->routes());
    server->start();
    return server;
  }

  UpdaterConfig settings(std::vector<std::string> endpoints) {
    UpdaterConfig s;
    s.endpoints = std::move(endpoints);
    // The check only reads the feed and verifies no signature, so any text will do here, just as
    // signatures such as "g" or "s" are accepted in the manifests below.
    s.pubkey = "unused";
    // Without this CA the client would refuse the certificates that serve() uses; the end of
    // CertificateAndHostNameChecks clears the field to show it.
    s.extra_ca_file = ca_->cert_file().string();
    return s;
  }

  // The default version lies just below the 1.45.0 of the manifests, so those count as newer. The
  // executable field holds either a path or a failure, which BuildingFailures uses.
  static RunningProgram env(const std::string& version = "1.44.30") {
    RunningProgram e;
    e.product_name = "Orkano Lumo";
    e.current_version = version;
    e.os = "linux";
    e.arch = "x86_64";
    e.package_kind = PackageKind::unknown;
    e.executable = std::filesystem::path("/opt/lumo/orkano-lumo");
    return e;
  }

  // There are three outcomes: a failure, success with an empty optional (nothing to offer), and
  // success with an offer. A fresh updater is built per call, so a failure remembered in one check
  // cannot reach the next.
  lumo::Result<std::optional<ReleaseOffer>> check(const UpdaterConfig& s, const RunningProgram& e = env(),
                                                  UpdaterTuning o = {}) {
    auto updater = build_updater(s, e, std::move(o));
    // The prefix keeps a build failure from passing for an error of the check itself in cases that
    // compare error texts.
    if (!updater) return lumo::fail("build: " + updater.error());
    return updater->check();
  }

  static std::filesystem::path* dir_;
  static TestCa* ca_;
};
std::filesystem::path* UpdaterFeed::dir_ = nullptr;
TestCa* UpdaterFeed::ca_ = nullptr;

void json_answer(httplib::Server& s, const std::string& path, const std::string& body) {
  // The body is captured by value, so the route keeps its own copy after the caller's string is
  // gone.
  s.Get(path, [body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); });
}

TEST_F(UpdaterFeed, BuildingFailures) {
  auto none = build_updater(settings({}), env());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "Updater does not have any endpoints set.");

  auto e = env();
  // A failure to find the executable is passed on with its text unchanged.
  e.executable = lumo::fail("No such file or directory (os error 2)");
  auto unknown = build_updater(settings({"https://x/"}), e);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "No such file or directory (os error 2)");

  // A bare file name has an empty parent path, so there is no folder to extract to. With
  // /opt/lumo/orkano-lumo the parent is /opt/lumo, as the last block expects.
  e.executable = std::filesystem::path("orkano-lumo");
  auto parentless = build_updater(settings({"https://x/"}), e);
  ASSERT_FALSE(parentless.ok());
  EXPECT_EQ(parentless.error(), "Failed to determine updater package extract path.");

  auto ok = build_updater(settings({"https://x/"}), env());
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->extract_path(), "/opt/lumo");
}

TEST_F(UpdaterFeed, OffersANewerReleaseWithItsDetails) {
  // The handler runs on a server thread, so the headers are handed to the test under this mutex.
  std::mutex m;
  httplib::Headers seen;
  auto server = serve([&](httplib::Server& s) {
    s.Get("/latest.json", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m);
      seen = req.headers;
      res.set_content(kValid, "application/json");
    });
  });
  auto r = check(settings({server->url("/latest.json")}));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->has_value());
  // The first star opens the Result, the second the optional. The reference points into r, which
  // must stay alive while offer is used.
  const ReleaseOffer& offer = **r;
  EXPECT_EQ(offer.version, "1.45.0");
  EXPECT_EQ(offer.current_version, "1.44.30");
  EXPECT_EQ(offer.notes, "New things");
  ASSERT_TRUE(offer.date);
  EXPECT_EQ(offer.date->to_rfc3339(), "2025-01-31T12:00:00Z");
  EXPECT_EQ(offer.download_url, "https://cdn.example/lumo.deb");
  EXPECT_EQ(offer.signature, "c2ln");
  // The raw manifest keeps the feed's own spelling with the "v", while offer.version above is the
  // cleaned form.
  EXPECT_EQ(offer.raw_manifest["version"], "v1.45.0");
  EXPECT_EQ(offer.product_name, "Orkano Lumo");

  std::lock_guard lock(m);
  auto header = [&](const char* name) {
    auto it = seen.find(name);
    return it == seen.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(header("Accept"), "application/json");
  // The agent string carries the running version, not the one on offer.
  EXPECT_EQ(header("User-Agent"), "orkano-lumo-updater/1.44.30");
}

TEST_F(UpdaterFeed, VersionsAgainstTheCurrentOne) {
  // All rows are compared with 1.44.30. A pre-release sorts below its release, so 1.44.30-rc.1 is
  // older while 1.44.31-beta.1 is newer. Build metadata counts too, although semantic versioning
  // ignores it for precedence: 1.44.30+1 is offered over 1.44.30.
  const std::pair<const char*, const char*> cases[] = {
      // feed version, offered version ("" = not offered)
      {"v1.45.0", "1.45.0"},
      {"vv1.45.0", "1.45.0"},
      {"1.44.30", ""},
      {"1.44.29", ""},
      {"1.44.31-beta.1", "1.44.31-beta.1"},
      {"1.44.30+1", "1.44.30+1"},
      {"1.44.30-rc.1", ""},
      {"2.0.0", "2.0.0"},
  };
  std::string body;
  std::mutex m;
  auto server = serve([&](httplib::Server& s) {
    s.Get("/latest.json", [&](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(m);
      res.set_content(body, "application/json");
    });
  });
  for (const auto& [feed, offered] : cases) {
    {
      // The inner scope frees the lock before check() runs. The handler takes the same mutex, so
      // holding it across the request would leave the client waiting for an answer that cannot
      // come.
      std::lock_guard lock(m);
      body = std::string(R"({"version":")") + feed + R"(","url":"https://cdn.example/b","signature":"s"})";
    }
    auto r = check(settings({server->url("/latest.json")}));
    ASSERT_TRUE(r.ok()) << feed << ": " << r.error();
    // This reads the first character: for "" it is the terminating zero, which means no offer is
    // expected.
    if (*offered) {
      ASSERT_TRUE(r->has_value()) << feed;
      EXPECT_EQ((*r)->version, offered);
    } else {
      EXPECT_FALSE(r->has_value()) << feed;
    }
  }
}

TEST_F(UpdaterFeed, NoContentEndsTheCheck) {
  std::atomic<int> second_asked{0};
  auto server = serve([&](httplib::Server& s) {
    s.Get("/a", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    s.Get("/b", [&](const httplib::Request&, httplib::Response& res) {
      ++second_asked;
      res.set_content(kValid, "application/json");
    });
  });
  // A 204 means there is no update and stops the walk, so /b is not asked even though it would
  // have offered a newer release.
  auto r = check(settings({server->url("/a"), server->url("/b")}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(second_asked, 0);

  // A remembered failure is dropped by a later 204.
  auto after_failure =
      check(settings({"https://127.0.0.1:" + std::to_string(lumo::test::closed_port()) + "/x", server->url("/a")}));
  ASSERT_TRUE(after_failure.ok()) << after_failure.error();
  EXPECT_FALSE(after_failure->has_value());
}

TEST_F(UpdaterFeed, WalkOverAddresses) {
  const std::string missing_version = R"({"url":"https://x/b","signature":"s"})";
  const std::string bad_date = R"({"version":"2.0.0","url":"https://x/b","signature":"s","pub_date":"soon"})";
  auto server = serve([&](httplib::Server& s) {
    json_answer(s, "/valid", kValid);
    json_answer(s, "/missing-version", missing_version);
    json_answer(s, "/bad-date", bad_date);
    s.Get("/404", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // The body is well-formed JSON, yet the expected error below is the generic one and not a
    // complaint about its missing fields: the status decides before the body is looked at.
    s.Get("/500", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("{\"version\":\"9.9.9\"}", "application/json");
    });
  });
  // Nothing listens on this port, so the connection itself fails, as opposed to a server that
  // answers with an error.
  const std::string unreachable = "https://127.0.0.1:" + std::to_string(lumo::test::closed_port()) + "/latest.json";

  // Every address answering outside 2xx.
  auto all_bad = check(settings({server->url("/404"), server->url("/500")}));
  // Statuses outside 2xx leave no failure behind, so when nothing else went wrong the check ends
  // with this general text.
  ASSERT_FALSE(all_bad.ok());
  EXPECT_EQ(all_bad.error(), "Could not fetch a valid release JSON from the remote");

  // An invalid manifest is remembered across a later 404.
  auto defect = check(settings({server->url("/missing-version"), server->url("/404")}));
  ASSERT_FALSE(defect.ok());
  EXPECT_EQ(defect.error(), "missing field `version`");

  // The last remembered failure wins.
  auto last = check(settings({server->url("/missing-version"), server->url("/bad-date")}));
  ASSERT_FALSE(last.ok());
  // Only the prefix is compared, since the rest is the date parser's own wording.
  EXPECT_TRUE(last.error().starts_with("invalid value for `pub_date`: ")) << last.error();

  // First unreachable, then valid: offered, the failure forgotten.
  auto recovered = check(settings({unreachable, server->url("/valid")}));
  ASSERT_TRUE(recovered.ok()) << recovered.error();
  ASSERT_TRUE(recovered->has_value());
  EXPECT_EQ((*recovered)->version, "1.45.0");

  // Defect first, valid later.
  auto later = check(settings({server->url("/missing-version"), server->url("/valid")}));
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_TRUE(later->has_value());

  // Only unreachable addresses: the transport's text, naming the client.
  auto down = check(settings({unreachable}));
  ASSERT_FALSE(down.ok());
  EXPECT_TRUE(down.error().starts_with("error sending request for url (" + unreachable + "): curl: ")) << down.error();

  // A failure after a 404 stays remembered (the 404 remembers nothing).
  auto mixed = check(settings({unreachable, server->url("/404")}));
  ASSERT_FALSE(mixed.ok());
  EXPECT_TRUE(mixed.error().starts_with("error sending request for url (")) << mixed.error();
}

// A body that is not JSON is treated more strictly than JSON with a missing or bad field: the
// latter lets the walk go on to the next address, as WalkOverAddresses shows, while this one stops
// it before /valid is asked.
TEST_F(UpdaterFeed, NonJsonBodyEndsTheCheckAtOnce) {
  std::atomic<int> second_asked{0};
  auto server = serve([&](httplib::Server& s) {
    s.Get("/html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html>maintenance</html>", "text/html");
    });
    s.Get("/valid", [&](const httplib::Request&, httplib::Response& res) {
      ++second_asked;
      res.set_content(kValid, "application/json");
    });
  });
  auto r = check(settings({server->url("/html"), server->url("/valid")}));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("error decoding response body for url (" + server->url("/html") + "): curl: "))
      << r.error();
  EXPECT_EQ(second_asked, 0);
}

// A feed answer past the size a manifest may have ends the check as soon as
// it grows past it (with or without a length), not when memory runs out.
TEST_F(UpdaterFeed, OversizedAnswerEndsTheCheck) {
  // Apart from its 300,000 bytes of notes this is a good manifest, so size is the only reason for
  // it to fail under the lower limit, and the same body gives an offer once the limit is raised.
  const std::string padded = std::string(R"({"version":"1.45.0","notes":")") + std::string(300'000, 'n') +
                             R"(","url":"https://cdn.example/lumo.deb","signature":"c2ln"})";
  auto server = serve([&](httplib::Server& s) {
    json_answer(s, "/big", padded);
    s.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      // Chunked answers announce no length, and this provider never signals the end, so only the
      // client can stop it. With chunks of 16,384 bytes the limit of 100,000 is passed by the
      // seventh (114,688).
      res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
        static const std::string chunk(16384, ' ');
        return sink.write(chunk.data(), chunk.size());
      });
    });
  });
  UpdaterTuning o;
  o.max_manifest_size = 100'000;
  for (const char* path : {"/big", "/endless"}) {
    auto r = check(settings({server->url(path)}), env(), o);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error(), "request or response body error for url (" + server->url(path) +
                             "): the answer is larger than the 100000 bytes a feed answer may have");
  }
  // The same answer within the limit is read as usual.
  o.max_manifest_size = 1'000'000;
  auto fits = check(settings({server->url("/big")}), env(), o);
  ASSERT_TRUE(fits.ok()) << fits.error();
  ASSERT_TRUE(fits->has_value());
  EXPECT_EQ((*fits)->version, "1.45.0");
}

TEST_F(UpdaterFeed, BodyThatBreaksOffEndsTheCheck) {
  auto server = serve([&](httplib::Server& s) {
    s.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      // The answer promises 1000 bytes. The first call, at offset 0, writes 19; the next call
      // comes with offset 19 and returns false, which closes the connection 981 bytes short.
      res.set_content_provider(1000, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset > 0) return false;  // drop the connection
        sink.write("{\"version\":\"2.0.0\",", 19);
        return true;
      });
    });
    json_answer(s, "/valid", kValid);
  });
  // Here the answer had already begun when it failed, and that ends the check with its error
  // although /valid follows. An address that cannot be reached at all is stepped over instead.
  auto r = check(settings({server->url("/cut"), server->url("/valid")}));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("request or response body error for url (" + server->url("/cut") + "): curl: "))
      << r.error();
}

TEST_F(UpdaterFeed, Redirects) {
  auto server = serve([&](httplib::Server& s) {
    // Each hop redirects to the next lower number until 0 serves the manifest, so /hop/10 costs
    // exactly ten redirects and /hop/11 eleven, one more than the client follows.
    s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      if (n == 0) res.set_content(kValid, "application/json");
      else res.set_redirect("/hop/" + std::to_string(n - 1), 302);
    });
  });
  auto ten = check(settings({server->url("/hop/10")}));
  ASSERT_TRUE(ten.ok()) << ten.error();
  EXPECT_TRUE(ten->has_value());

  auto eleven = check(settings({server->url("/hop/11")}));
  ASSERT_FALSE(eleven.ok());
  EXPECT_TRUE(eleven.error().starts_with("error following redirect for url (")) << eleven.error();
  EXPECT_NE(eleven.error().find("curl: "), std::string::npos);
}

TEST_F(UpdaterFeed, CertificateAndHostNameChecks) {
  // This certificate is issued for loopback like the others, but by a CA that is not in
  // extra_ca_file, so the issuer is its only defect.
  TestCa stranger(*dir_, "stranger");
  HttpsServer untrusted(stranger.issue_loopback("untrusted"));
  json_answer(untrusted.routes(), "/latest.json", kValid);
  untrusted.start();
  // The opposite case: issued by the CA the client accepts, but for a name other than the address
  // being asked, so only the host name check can fail.
  HttpsServer wrong_host(ca_->issue("wrong-host", {"feed.invalid"}, {}));
  json_answer(wrong_host.routes(), "/latest.json", kValid);
  wrong_host.start();

  for (HttpsServer* server : {&untrusted, &wrong_host}) {
    auto r = check(settings({server->url("/latest.json")}));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("error sending request for url (" + server->url("/latest.json") + "): curl: "))
        << r.error();
  }

  auto lax_certs = settings({untrusted.url("/latest.json")});
  lax_certs.accept_invalid_certs = true;
  auto a = check(lax_certs);
  // The message is built conditionally so that error() is not asked of a successful result.
  EXPECT_TRUE(a.ok() && a->has_value()) << (a.ok() ? "" : a.error());

  // Host names off, certificates still checked: the wrong-host one passes,
  // the untrusted one does not.
  auto lax_hosts = settings({wrong_host.url("/latest.json")});
  lax_hosts.accept_invalid_hostnames = true;
  auto b = check(lax_hosts);
  EXPECT_TRUE(b.ok() && b->has_value()) << (b.ok() ? "" : b.error());
  lax_hosts.endpoints = {untrusted.url("/latest.json")};
  EXPECT_FALSE(check(lax_hosts).ok());

  // The extra CA adds to the system's trust, it is what makes ours pass.
  auto no_extra = settings({wrong_host.url_for_host("localhost", "/latest.json")});
  no_extra.extra_ca_file.clear();
  // Host name checks are switched off here so that the absent CA is the only thing left that can
  // make the request fail.
  no_extra.accept_invalid_hostnames = true;
  EXPECT_FALSE(check(no_extra).ok());
}

TEST_F(UpdaterFeed, AddressTemplateAndPlatformChoice) {
  std::mutex m;
  std::vector<std::string> targets;
  auto server = serve([&](httplib::Server& s) {
    // The pattern takes whatever path the template produces. The raw request target is recorded,
    // still percent-encoded, so the escaping can be compared below.
    s.Get(R"(/feed/.*)", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m);
      targets.push_back(req.target);
      res.set_content(
          R"({"version":"1.45.0","platforms":{
              "linux-x86_64":{"url":"https://cdn.example/general","signature":"g"},
              "linux-x86_64-deb":{"url":"https://cdn.example/deb","signature":"d"},
              "beta":{"url":"https://cdn.example/beta","signature":"b"}}})",
          "application/json");
    });
  });
  const std::string endpoint = server->url("/feed/{{target}}/{{arch}}/{{current_version}}?kind={{bundle_type}}");

  // The "+" in the version must reach the server as %2B, because a plain plus in a query may be
  // read as a space. The first recorded target shows it.
  auto plain = check(settings({endpoint}), env("1.44.30+7"));
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ((*plain)->signature, "g");  // unrecognised kind: the general key

  auto e = env();
  e.package_kind = PackageKind::deb;
  // With a known package kind the more specific key linux-x86_64-deb is chosen over linux-x86_64.
  // The {{target}} part of the address remains plain "linux".
  auto deb = check(settings({endpoint}), e);
  ASSERT_TRUE(deb.ok()) << deb.error();
  EXPECT_EQ((*deb)->signature, "d");

  UpdaterTuning o;
  // An explicit target replaces both the {{target}} in the address and the platform key. It is
  // looked up as given, with no architecture or package kind added, even though e is still a deb
  // program.
  o.target = "beta";
  auto beta = check(settings({endpoint}), e, o);
  ASSERT_TRUE(beta.ok()) << beta.error();
  EXPECT_EQ((*beta)->signature, "b");

  // An explicit target that the manifest lacks is an error; there is no fallback to the general
  // linux key.
  o.target = "gamma";
  auto gamma = check(settings({endpoint}), e, o);
  ASSERT_FALSE(gamma.ok());
  EXPECT_EQ(gamma.error(), "the platform `gamma` was not found in the response `platforms` object");

  std::lock_guard lock(m);
  // The gamma check also sent its request, the fourth, because the platform is only looked up once
  // the manifest has arrived.
  ASSERT_EQ(targets.size(), 4u);
  EXPECT_EQ(targets[0], "/feed/linux/x86_64/1.44.30%2B7?kind=unknown");
  EXPECT_EQ(targets[1], "/feed/linux/x86_64/1.44.30?kind=deb");
  EXPECT_EQ(targets[2], "/feed/beta/x86_64/1.44.30?kind=deb");
}

TEST_F(UpdaterFeed, ExtraAcceptHeaderIsKept) {
  std::mutex m;
  std::string accept;
  auto server = serve([&](httplib::Server& s) {
    s.Get("/latest.json", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m);
      accept = req.get_header_value("Accept");
      res.status = 204;
    });
  });
  UpdaterTuning o;
  // The lower-case name must be recognised as the same header as the default Accept; otherwise
  // application/json could be sent as well.
  o.headers = {{"accept", "application/vnd.lumo+json"}};
  // The route answers 204, so the check succeeds without needing a manifest.
  auto r = check(settings({server->url("/latest.json")}), env(), o);
  ASSERT_TRUE(r.ok()) << r.error();
  std::lock_guard lock(m);
  EXPECT_EQ(accept, "application/vnd.lumo+json");
}

}  // namespace
