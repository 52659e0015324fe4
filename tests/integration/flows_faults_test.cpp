// Network faults on the feed request and on the bundle request, each through
// the real download command: loopback fault server, the stand-in backend as
// the running backend and as the telemetry relay, a recording sink for the
// statuses. For every fault: the statuses in order, the rejection text, the
// category, one telemetry record and what became of the backend.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <regex>

#include "backend/telemetry.hpp"
#include "doubles/recording_sink.hpp"
#include "platform/base/system.hpp"
#include "support/fault_server.hpp"
#include "support/flows_feed.hpp"
#include "support/journal.hpp"
#include "support/paths.hpp"
#include "support/update_road.hpp"
#include "updater/flows/download_command.hpp"

using namespace std::chrono_literals;
using namespace lumo::updater;
using lumo::test::Fault;
using lumo::test::FaultServer;
using lumo::test::Script;
using Fields = lumo::backend::TelemetryFields;
using nlohmann::json;

namespace {

const std::string kMsiMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr std::size_t kBundleSize = 64 * 1024;
constexpr std::size_t kLengthError = 100;
// The updater's own time limit, for the stalls that end at it. The shipped
// shell sets none: there only the server can end a stall.
constexpr auto kClientLimit = 1500ms;
constexpr auto kServerGivesUp = 1000ms;
// Far beyond any of the above: a call still running then is hanging.
constexpr auto kHangLimit = 30s;

enum class Leg { feed, bundle };

// Where the faulty request goes.
enum class Target {
  fault_server,  // the fault server, scripted with `fault`
  not_found,  // the fault server, the path left unscripted: 404
  refused,  // a loopback port nothing listens on
  untrusted,  // a certificate from a CA nobody trusts
  wrong_host,  // a certificate for another host name
  redirect_unreachable,  // 302 to a loopback port nothing listens on
  redirect_nowhere,  // 302 without a Location
  proxy,  // the usual server, through the proxy variable `proxy_var`
  proxy_bypassed,  // the same, with NO_PROXY naming the server's host
};

// How many bundle bytes reach the piece statuses.
enum class Received { none, half_at_most, half, declared, all };

struct Case {
  std::string name;
  Leg leg;
  Target target;
  Fault fault = Fault::answer;
  std::string proxy_var;  // for Target::proxy
  std::string proxy_value;  // "{dead}": a loopback port nothing listens on
  // The whole failure text as a regular expression: {url} stands for the
  // failing request's address, {dead} for the port nothing listens on;
  // \d+ covers curl's timings.
  std::string text;
  std::string category;
  Received received = Received::none;
  bool ready = false;
  // A stall ends by the server closing, with no time limit in the updater
  // (as shipped); otherwise by the updater's time limit.
  bool server_ends_stall = false;
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

const std::map<std::string, std::pair<std::string, std::string>> kWords = {
    {"network", {"Couldn't reach the update server.", "Check your connection and click Retry."}},
    {"integrity",
     {"The update bundle's signature didn't match what we expected.",
      "Retry once \u2014 if it persists, the CDN may have a stale artifact; reach out to support."}},
    {"unknown",
     {"The update couldn't be installed.",
      "Click Retry \u2014 if it keeps failing, copy the details below into a feedback report."}},
};

const std::string kRefused =
    R"(error sending request for url \({url}\): curl: Couldn't connect to server \(7\): )"
    R"(Failed to connect to 127\.0\.0\.1 port {dead} after \d+ ms: Couldn't connect to server)";
const std::string kResetAtConnect = R"(error sending request for url \({url}\): curl: SSL connect error \(35\): )"
                                    R"(Recv failure: Connection reset by peer)";
const std::string kResetBeforeHead =
    R"(error sending request for url \({url}\): curl: Failure when receiving data from the peer \(56\): )"
    R"(Recv failure: Connection reset by peer)";
const std::string kResetMidBody =
    R"(request or response body error for url \({url}\): curl: Failure when receiving data from the peer \(56\): )"
    R"(Recv failure: Connection reset by peer)";
const std::string kStallBeforeHead = R"(error sending request for url \({url}\): curl: Timeout was reached \(28\): )"
                                     R"(Operation timed out after \d+ milliseconds with 0 bytes received)";
const std::string kStallMidBody =
    R"(request or response body error for url \({url}\): curl: Timeout was reached \(28\): )"
    R"(Operation timed out after \d+ milliseconds with 32768 out of 65536 bytes received)";
const std::string kServerClosedBeforeHead =
    R"(error sending request for url \({url}\): curl: Server returned nothing \(no headers, no data\) \(52\): )"
    R"(Empty reply from server)";
const std::string kServerClosedMidBody =
    R"(request or response body error for url \({url}\): curl: Transferred a partial file \(18\): )"
    R"(transfer closed with 32768 bytes remaining to read)";
const std::string kLongLength =
    R"(request or response body error for url \({url}\): curl: Transferred a partial file \(18\): )"
    R"(transfer closed with 100 bytes remaining to read)";
const std::string kRedirectLoop =
    R"(error following redirect for url \({url}\): curl: Number of redirects hit maximum amount \(47\): )"
    R"(Maximum \(10\) redirects followed)";
const std::string kUntrusted =
    R"(error sending request for url \({url}\): curl: SSL peer certificate or SSH remote key was not OK \(60\): )"
    R"(SSL certificate problem: unable to get local issuer certificate)";
const std::string kWrongHost =
    R"(error sending request for url \({url}\): curl: SSL peer certificate or SSH remote key was not OK \(60\): )"
    R"(SSL: no alternative certificate subject name matches target host name '127\.0\.0\.1')";
// Through a proxy it is the proxy that cannot be reached.
const std::string kDeadProxy = kRefused;
// A variable that is no address at all fails the sending, like a dead proxy.
const std::string kNoProxyAddress =
    R"(error sending request for url \({url}\): curl: Couldn't resolve proxy name \(5\): )"
    R"(Unsupported proxy syntax in 'http://\[::1')";
const std::string kBadSignature = "The signature verification failed";
// The JSON reader's words on the manifest cut at its Content-Length: the cut
// falls inside the signature's string.
const std::string kCutJson =
    R"(\[json\.exception\.parse_error\.101\] parse error at line 1, column \d+: syntax error while parsing value - )"
    R"(invalid string: missing closing quote; last read: '"[A-Za-z0-9+/]+')";

const Case kCases[] = {
    // The feed request: every fault rejects the call before the backend is touched.
    {"FeedRefused", Leg::feed, Target::refused, {}, {}, {}, kRefused, "network"},
    {"FeedResetAtConnect",
     Leg::feed,
     Target::fault_server,
     Fault::reset_at_connect,
     {},
     {},
     kResetAtConnect,
     "network"},
    {"FeedResetBeforeHead",
     Leg::feed,
     Target::fault_server,
     Fault::reset_before_head,
     {},
     {},
     kResetBeforeHead,
     "network"},
    {"FeedResetMidBody", Leg::feed, Target::fault_server, Fault::reset_mid_body, {}, {}, kResetMidBody, "network"},
    {"FeedStallPastTheDeadline",
     Leg::feed,
     Target::fault_server,
     Fault::stall_before_head,
     {},
     {},
     kStallBeforeHead,
     "network"},
    {"FeedStallUntilTheServerCloses",
     Leg::feed,
     Target::fault_server,
     Fault::stall_before_head,
     {},
     {},
     kServerClosedBeforeHead,
     "network",
     Received::none,
     false,
     true},
    {"FeedShortLength",
     Leg::feed,
     Target::fault_server,
     Fault::short_length,
     {},
     {},
     R"(error decoding response body for url \({url}\): curl: )" + kCutJson,
     "network"},
    {"FeedLongLength", Leg::feed, Target::fault_server, Fault::long_length, {}, {}, kLongLength, "network"},
    {"FeedRedirectLoop", Leg::feed, Target::fault_server, Fault::redirect, {}, {}, kRedirectLoop, "network"},
    {"FeedUntrustedCertificate", Leg::feed, Target::untrusted, {}, {}, {}, kUntrusted, "network"},
    {"FeedWrongHostName", Leg::feed, Target::wrong_host, {}, {}, {}, kWrongHost, "network"},
    {"FeedNoContent", Leg::feed, Target::fault_server, Fault::no_content, {}, {}, "No update available", "unknown"},
    {"FeedRedirectNowhere",
     Leg::feed,
     Target::redirect_nowhere,
     {},
     {},
     {},
     "Could not fetch a valid release JSON from the remote",
     "unknown"},
    {"FeedNotFound",
     Leg::feed,
     Target::not_found,
     {},
     {},
     {},
     "Could not fetch a valid release JSON from the remote",
     "unknown"},
    {"FeedRedirectToUnreachable", Leg::feed, Target::redirect_unreachable, {}, {}, {}, kRefused, "network"},
    {"FeedUpperHttpsProxyDead",
     Leg::feed,
     Target::proxy,
     {},
     "HTTPS_PROXY",
     "http://127.0.0.1:{dead}",
     kDeadProxy,
     "network"},
    {"FeedLowerHttpsProxyDead",
     Leg::feed,
     Target::proxy,
     {},
     "https_proxy",
     "http://127.0.0.1:{dead}",
     kDeadProxy,
     "network"},
    {"FeedAllProxyDead", Leg::feed, Target::proxy, {}, "ALL_PROXY", "http://127.0.0.1:{dead}", kDeadProxy, "network"},
    // NO_PROXY still wins: the dead proxy is not used and the feed's 204 is heard.
    {"FeedProxyBypassedForNoProxyHosts", Leg::feed, Target::proxy_bypassed, Fault::no_content, "HTTPS_PROXY",
     "http://127.0.0.1:{dead}", "No update available", "unknown"},
    {"FeedProxyNotAnAddress", Leg::feed, Target::proxy, {}, "HTTPS_PROXY", "http://[::1", kNoProxyAddress, "network"},

    // The bundle request: the backend is already stopped when it goes out.
    {"BundleRefused", Leg::bundle, Target::refused, {}, {}, {}, kRefused, "network"},
    {"BundleResetAtConnect",
     Leg::bundle,
     Target::fault_server,
     Fault::reset_at_connect,
     {},
     {},
     kResetAtConnect,
     "network"},
    {"BundleResetBeforeHead",
     Leg::bundle,
     Target::fault_server,
     Fault::reset_before_head,
     {},
     {},
     kResetBeforeHead,
     "network"},
    {"BundleResetMidBody",
     Leg::bundle,
     Target::fault_server,
     Fault::reset_mid_body,
     {},
     {},
     kResetMidBody,
     "network",
     Received::half_at_most},
    {"BundleStallPastTheDeadline",
     Leg::bundle,
     Target::fault_server,
     Fault::stall_mid_body,
     {},
     {},
     kStallMidBody,
     "network",
     Received::half},
    {"BundleStallUntilTheServerCloses",
     Leg::bundle,
     Target::fault_server,
     Fault::stall_mid_body,
     {},
     {},
     kServerClosedMidBody,
     "network",
     Received::half,
     false,
     true},
    {"BundleShortLength",
     Leg::bundle,
     Target::fault_server,
     Fault::short_length,
     {},
     {},
     kBadSignature,
     "integrity",
     Received::declared,
     true},
    {"BundleLongLength",
     Leg::bundle,
     Target::fault_server,
     Fault::long_length,
     {},
     {},
     kLongLength,
     "network",
     Received::all},
    {"BundleRedirectLoop", Leg::bundle, Target::fault_server, Fault::redirect, {}, {}, kRedirectLoop, "network"},
    {"BundleUntrustedCertificate", Leg::bundle, Target::untrusted, {}, {}, {}, kUntrusted, "network"},
    {"BundleWrongHostName", Leg::bundle, Target::wrong_host, {}, {}, {}, kWrongHost, "network"},
    {"BundleNoContent",
     Leg::bundle,
     Target::fault_server,
     Fault::no_content,
     {},
     {},
     kBadSignature,
     "integrity",
     Received::none,
     true},
    {"BundleRedirectNowhere",
     Leg::bundle,
     Target::redirect_nowhere,
     {},
     {},
     {},
     "`Download request failed with status: 302 Found`",
     "unknown"},
    {"BundleNotFound",
     Leg::bundle,
     Target::not_found,
     {},
     {},
     {},
     "`Download request failed with status: 404 Not Found`",
     "network"},
    {"BundleRedirectToUnreachable", Leg::bundle, Target::redirect_unreachable, {}, {}, {}, kRefused, "network"},
};

std::string regex_escape(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

class FlowsFaults : public lumo::test::UpdateRoad, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    UpdateRoad::SetUp();
    faults_ = std::make_unique<FaultServer>(feed_->ca().issue_loopback("faults"));
    hold_backend();
  }
  void TearDown() override {
    backend_.take_and_kill();
    faults_.reset();
    other_.reset();
    UpdateRoad::TearDown();
  }

  std::unique_ptr<FaultServer> faults_;
  std::unique_ptr<lumo::test::TestCa> stranger_;
  std::unique_ptr<FaultServer> other_;
};

TEST_P(FlowsFaults, StatusesTextCategoryTelemetryAndBackend) {
  const Case& c = GetParam();
  const std::string bundle = lumo::test::bundle_bytes(kMsiMagic, kBundleSize);
  const auto sig = feed_->add_bundle("lumo.msi", bundle);
  const std::string path = c.leg == Leg::feed ? "/feed" : "/bundle";
  auto manifest = feed_->manifest("1.45.0", "lumo.msi", sig);
  const std::string dead_port = std::to_string(lumo::test::closed_port());
  const std::string dead = "https://127.0.0.1:" + dead_port + path;

  // The address the faulty request goes to, and the one named in its failure.
  std::string address, failing;
  Script script;
  script.fault = c.fault;
  script.body = bundle;
  if (c.leg == Leg::feed) {
    script.body = manifest.dump();
    script.content_type = "application/json";
  }
  script.length_error = kLengthError;
  switch (c.target) {
    case Target::fault_server:
      address = failing = faults_->url(path);
      if (c.fault == Fault::redirect) script.location = path;
      faults_->script(c.fault == Fault::reset_at_connect ? "*" : path, script);
      break;
    case Target::refused: address = failing = dead; break;
    case Target::not_found: address = failing = faults_->url(path); break;
    case Target::untrusted:
    case Target::wrong_host: {
      lumo::test::ServerCert cert;
      if (c.target == Target::untrusted) {
        stranger_ = std::make_unique<lumo::test::TestCa>(dir_, "stranger");
        cert = stranger_->issue_loopback("untrusted");
      } else {
        cert = feed_->ca().issue("wrong-host", {"feed.invalid"}, {});
      }
      other_ = std::make_unique<FaultServer>(cert);
      Script answer = script;
      answer.fault = Fault::answer;
      other_->script(path, answer);
      address = failing = other_->url(path);
      break;
    }
    case Target::redirect_unreachable:
      script.fault = Fault::redirect;
      script.location = dead;
      faults_->script(path, script);
      address = faults_->url(path);
      failing = dead;
      break;
    case Target::redirect_nowhere:
      script.fault = Fault::redirect;
      faults_->script(path, script);
      address = failing = faults_->url(path);
      break;
    case Target::proxy_bypassed:
      faults_->script(path, script);
      address = failing = faults_->url(path);
      ::setenv(c.proxy_var.c_str(), replace_all(c.proxy_value, "{dead}", dead_port).c_str(), 1);
      break;
    case Target::proxy: {
      faults_->script(path, script);
      address = failing = faults_->url(path);
      ::unsetenv("NO_PROXY");
      ::unsetenv("no_proxy");
      ::setenv(c.proxy_var.c_str(), replace_all(c.proxy_value, "{dead}", dead_port).c_str(), 1);
      break;
    }
  }

  auto ctx = context();
  if (c.server_ends_stall) {
    script.stall_limit = kServerGivesUp;
    faults_->script(path, script);
  } else if (c.fault == Fault::stall_before_head || c.fault == Fault::stall_mid_body) {
    ctx.tuning.timeout = kClientLimit;
  }
  if (c.leg == Leg::feed) {
    ctx.config.endpoints = {address};
  } else {
    manifest["url"] = address;
    feed_->set_manifest(manifest);
  }
  std::atomic<int> bundle_asked_with_backend{0};
  std::mutex asked_mutex;
  std::optional<Clock::time_point> bundle_asked_at;
  faults_->on_request([&](const std::string& p) {
    if (p != "/bundle") return;
    if (lumo::test::process_alive(stub_pid_)) ++bundle_asked_with_backend;
    std::lock_guard lock(asked_mutex);
    if (!bundle_asked_at) bundle_asked_at = Clock::now();
  });

  // A fault must never hold the call for good: run it with a deadline.
  const auto called = Clock::now();
  auto call = std::async(std::launch::async, [&] { return start_update_download(ctx); });
  if (call.wait_for(kHangLimit) != std::future_status::ready) {
    // Closing the servers ends a stalled transfer, so the call can be joined.
    faults_.reset();
    other_.reset();
    call.wait();
    FAIL() << "the download command hangs";
  }
  const auto r = call.get();

  // The rejection and the error status carry the same whole text.
  ASSERT_FALSE(r.ok());
  const std::string pattern = replace_all(replace_all(c.text, "{url}", regex_escape(failing)), "{dead}", dead_port);
  EXPECT_TRUE(std::regex_match(r.error(), std::regex(pattern))) << r.error() << "\n  expected: " << pattern;

  const auto s = statuses();
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(s.front(), (json{{"state", "downloading"}, {"downloaded", 0}, {"total", nullptr}}));
  const auto& [message, hint] = kWords.at(c.category);
  EXPECT_EQ(
      s.back(),
      (json{{"state", "error"}, {"category", c.category}, {"message", message}, {"hint", hint}, {"raw", r.error()}}));

  // Between them: one status per piece with the announced size, then "ready"
  // when the whole announced body came in.
  std::optional<std::uint64_t> announced;
  if (c.fault == Fault::short_length) announced = kBundleSize - kLengthError;
  else if (c.fault == Fault::long_length) announced = kBundleSize + kLengthError;
  else announced = kBundleSize;
  std::uint64_t sum = 0;
  std::size_t i = 1;
  for (; i + 1 < s.size() && s[i]["state"] == "downloading"; ++i) {
    EXPECT_GT(s[i]["downloaded"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(s[i]["total"], *announced) << s[i];
    sum += s[i]["downloaded"].get<std::uint64_t>();
  }
  if (c.ready) {
    ASSERT_LT(i + 1, s.size());
    EXPECT_EQ(s[i++], (json{{"state", "ready"}, {"version", "1.45.0"}}));
  }
  EXPECT_EQ(i + 1, s.size()) << "unexpected statuses before the error";
  const std::size_t half = kBundleSize / 2;
  switch (c.received) {
    case Received::none: EXPECT_EQ(sum, 0u); break;
    case Received::half_at_most: EXPECT_LE(sum, half); break;
    case Received::half: EXPECT_EQ(sum, half); break;
    case Received::declared: EXPECT_EQ(sum, kBundleSize - kLengthError); break;
    case Received::all: EXPECT_EQ(sum, kBundleSize); break;
  }

  // Exactly one telemetry record, with the status's category.
  EXPECT_EQ(handed(),
            (std::vector<std::pair<std::string, Fields>>{{"lumo_update_failure", {{"category", c.category}}}}));
  auto first = lumo::test::wait_for_record(
      journal_, [](const json& j) { return j["kind"] == "telemetry" && j["event"] == "lumo_update_failure"; }, 30s);
  ASSERT_FALSE(first.is_null()) << "no lumo_update_failure in the journal";
  EXPECT_EQ(first["props"], json::array({json::array({"category", c.category})}));
  EXPECT_EQ(failure_records().size(), 1u);

  // The feed's faults leave the backend running; the bundle's come after it
  // was stopped, and it stays stopped.
  if (c.leg == Leg::feed) {
    EXPECT_TRUE(backend_.holds());
    EXPECT_TRUE(lumo::test::process_alive(stub_pid_));
    EXPECT_EQ(faults_->requests("/bundle"), 0);
  } else {
    EXPECT_FALSE(backend_.holds());
    EXPECT_FALSE(lumo::test::process_alive(stub_pid_));
    EXPECT_EQ(bundle_asked_with_backend, 0) << "the bundle was requested while the backend ran";
    std::lock_guard lock(asked_mutex);
    if (bundle_asked_at) {
      EXPECT_GE(*bundle_asked_at - called, lumo::backend::kStopSettle) << "the stop settles before the request";
    }
  }
  EXPECT_TRUE(order_.empty()) << "nothing may be launched";
  EXPECT_TRUE(std::filesystem::is_empty(tmp_)) << "nothing may be written";
}

INSTANTIATE_TEST_SUITE_P(Faults, FlowsFaults, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
