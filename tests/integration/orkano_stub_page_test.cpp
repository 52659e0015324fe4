// The stand-in backend's page, run in headless Chromium against a scripted
// stand-in for the shell's page bridge. A small harness server serves the
// page (fetched from the real backend) with the scripted bridge in front of
// it and forwards the page's reports to the backend, whose journal we read.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/https_server.hpp"
#include "support/journal.hpp"
#include "support/paths.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using lumo::test::read_file;
using lumo::test::spawn_child;

// The page's reports without the backend's own "kind" and "pid".
std::vector<json> reports_in(const fs::path& journal) {
  // The matching records keep their order in the journal, which lets the tests compare them with
  // an expected list index by index.
  auto out = lumo::test::of_kind(lumo::test::read_journal(journal), "report");
  for (auto& rec : out) {
    // The backend adds these two, and "pid" differs from run to run. Without them a record can be
    // compared as a whole with fixed JSON.
    rec.erase("kind");
    rec.erase("pid");
  }
  return out;
}

// Reads the journal from disk on each call, so it sees what the backend has appended since the
// last one. A record without "what" counts as an empty string and does not match.
bool has_report(const fs::path& journal, const std::string& what) {
  for (const auto& rec : reports_in(journal))
    if (rec.value("what", "") == what) return true;
  return false;
}

// The first path that this user may execute wins. With neither present the result is empty, and
// the fixture skips the test instead of failing it.
std::optional<fs::path> find_chromium() {
  for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (::access(candidate, X_OK) == 0) return fs::path(candidate);
  return std::nullopt;
}

// A web-mode backend plus the harness in front of it.
class PageRun {
 public:
  // Starts the backend first, then registers the routes, then binds and serves. It does not wait
  // for the backend to come up: a test has to call backend_ready() before load(), or the harness
  // may answer 502.
  PageRun(const std::string& name, const Args& env, std::string fake_bridge)
      : dir_(lumo::test::fresh_dir("orkano-page-" + name)), fake_bridge_(std::move(fake_bridge)) {
    journal_ = dir_ / "journal.jsonl";
    // The port must be known before the spawn, because it goes on the command line and later into
    // the URLs.
    backend_port_ = lumo::test::closed_port();
    Args full_env{"ORKANO_JOURNAL=" + journal_.string()};
    full_env.insert(full_env.end(), env.begin(), env.end());
    // The test process is named as the parent to watch, so a backend left behind by a crashed test
    // ends by itself.
    backend_ =
        spawn_child({(lumo::test::build_dir() / "orkano").string(), "__web", "--port", std::to_string(backend_port_),
                     "--no-open", "--dangerously-omit-auth", "--parent-pid", std::to_string(::getpid())},
                    full_env, dir_ / "backend.out", dir_ / "backend.err");

    // The page is fetched again from the backend for each load. The flags written into it depend
    // on the journal, so a cached copy would hide that a restart has already been reported.
    harness_.Get("/", [this](const httplib::Request&, httplib::Response& res) {
      auto page = backend().Get("/lumo");
      if (!page) {
        res.status = 502;
        return;
      }
      std::string body = page->body;
      auto head = body.find("<head>");
      // "<head>" is six characters long, so a tag found at offset 30 puts the script at offset 36,
      // ahead of what the head holds. That way window.lumo exists before the page's own scripts
      // look for it. A page without the tag is served unchanged.
      if (head != std::string::npos) body.insert(head + 6, "\n<script>\n" + fake_bridge_ + "\n</script>\n");
      res.set_content(body, "text/html; charset=utf-8");
    });
    // The page posts to the origin it was loaded from, which is the harness, so its reports are
    // passed on with the body untouched. Only the status comes back; 502 means the backend gave no
    // answer.
    harness_.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
      auto answer = backend().Post("/report", req.body, "application/json");
      res.status = answer ? answer->status : 502;
    });
    harness_.Post("/fake", [this](const httplib::Request& req, httplib::Response& res) {
      // With exceptions turned off, bad JSON gives a discarded value. The is_object() test below
      // keeps it from being indexed, but it is still stored as a note.
      json note = json::parse(req.body, nullptr, false);
      // What the journal held when the page called the bridge.
      if (note.is_object() && note.contains("command"))
        note["restart_called_before"] = has_report(journal_, "restart_called");
      // The journal has been read by now, so the lock covers just the vector, which notes() may be
      // copying on the test's thread.
      std::lock_guard lock(mutex_);
      notes_.push_back(note);
      res.status = 204;
    });
    // Binding apart from listening gives the port number before the server thread starts, so
    // harness_url() is right as soon as the constructor returns.
    harness_port_ = harness_.bind_to_any_port("127.0.0.1");
    server_thread_ = std::thread([this] { harness_.listen_after_bind(); });
  }

  // The order matters. stop() lets listen_after_bind() return, so the join can finish, and the
  // join must come before the members go away because the handlers use them. The backend is killed
  // last, so a request still being forwarded has something to talk to.
  ~PageRun() {
    harness_.stop();
    server_thread_.join();
    lumo::test::kill_child(backend_);
  }

  bool backend_ready() {
    auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      // Any HTTP answer counts, a 404 included; only a failed connection keeps the loop going.
      // These probes are journaled as requests, which reports_in() filters out.
      if (backend().Get("/nothing")) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Loads `url` in headless Chromium; timers run on virtual time, so the
  // page's 2 s delay costs nothing. Returns the final DOM.
  std::string load(const fs::path& chromium, const std::string& url) {
    // The profile lives in this run's own folder, so a second load() in the same run meets the
    // same profile. The budget of 8000 virtual milliseconds covers the page's 2 s delay and the 50
    // ms timers of the scripts.
    pid_t pid =
        spawn_child({chromium.string(), "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                     "--user-data-dir=" + (dir_ / "profile").string(), "--virtual-time-budget=8000", "--dump-dom", url},
                    {}, dir_ / "dom.html", dir_ / "chromium.err");
    // The 60 s are real time. A browser that overruns is killed and the test marked as failed, but
    // the function goes on and returns whatever was written, since a fatal assertion cannot be
    // used where a value is returned.
    EXPECT_TRUE(lumo::test::wait_child_or_kill(pid, 60s).ended) << "chromium did not finish";
    return read_file(dir_ / "dom.html");
  }

  // The harness address gives the page with the scripted bridge; the backend address below gives
  // it as the shell would load it, with no bridge in it.
  std::string harness_url() const { return "http://127.0.0.1:" + std::to_string(harness_port_) + "/"; }
  std::string backend_url() const { return "http://127.0.0.1:" + std::to_string(backend_port_) + "/lumo"; }
  std::vector<json> reports() const { return reports_in(journal_); }
  // Returns a copy made under the lock, so a test can walk through it while the harness may still
  // be taking posts.
  std::vector<json> notes() {
    std::lock_guard lock(mutex_);
    return notes_;
  }

 private:
  // A new client for each call, so handlers running at the same time on different server threads
  // do not share a connection.
  httplib::Client backend() const { return httplib::Client("127.0.0.1", backend_port_); }

  fs::path dir_;
  fs::path journal_;
  std::string fake_bridge_;
  int backend_port_ = 0;
  pid_t backend_ = -1;
  httplib::Server harness_;
  int harness_port_ = 0;
  std::thread server_thread_;
  // Guards notes_, which the server's threads fill and the test's thread reads.
  std::mutex mutex_;
  std::vector<json> notes_;
};

// Finds the first element with this id, skips its other attributes and takes the text up to the
// next "<". From id="state" class="x">ready< it gets "ready". An empty element gives an empty
// string, which stays distinct from "<missing>". The id goes into the pattern unescaped, so it
// must not hold regex characters.
std::string element_text(const std::string& dom, const std::string& id) {
  std::smatch m;
  std::regex pattern("id=\"" + id + "\"[^>]*>([^<]*)<");
  return std::regex_search(dom, m, pattern) ? m[1].str() : std::string("<missing>");
}

// The shared part of the scripted bridge: `emit` delivers a status to the
// page's handler at once, `note` tells the test what happened.
const char* const kBridgeBase = R"JS(
const fake = { listeners: [] };
fake.emit = (payload) => fake.listeners.forEach((h) => h({ event: 'updater:state', payload }));
let notes = Promise.resolve();
fake.note = (record) => {
  const body = JSON.stringify(record);
  notes = notes.then(() => fetch('/fake', { method: 'POST', body })).catch(() => {});
};
fake.dom = (label) => {
  const $ = (id) => document.getElementById(id);
  fake.note({ label, state: $('state').textContent, value: $('progress').getAttribute('value'),
              max: $('progress').getAttribute('max'), bytes: $('bytes').textContent,
              errorHidden: $('error').hidden, category: $('error-category').textContent,
              message: $('error-message').textContent, hint: $('error-hint').textContent });
};
)JS";

// Offers an update; the first download fails, the retry succeeds, then the
// page's restart button is pressed.
const char* const kDownloadRoad = R"JS(
let downloads = 0;
const failure = 'error sending request for url (https://orkano.ai/x): curl: timeout';
window.lumo = {
  listen(event, handler) {
    fake.listeners.push(handler);
    setTimeout(() => fake.emit({ state: 'available', version: '1.45.0', current: '1.44.30' }), 50);
    return Promise.resolve(7);
  },
  unlisten() { return Promise.resolve(); },
  emit() { return Promise.resolve(); },
  invoke(command, args) {
    fake.note({ command, args });
    if (command === 'restart_to_update') return new Promise(() => {});
    downloads += 1;
    fake.emit({ state: 'downloading', downloaded: 0, total: null });
    if (downloads === 1) {
      fake.emit({ state: 'downloading', downloaded: 100, total: 300 });
      fake.emit({ state: 'downloading', downloaded: 150, total: 300 });
      fake.dom('pieces');
      fake.emit({ state: 'error', category: 'network', message: 'No connection.', hint: 'Check the network.', raw: failure });
      fake.dom('error');
      setTimeout(() => document.getElementById('retry').click(), 50);
      return Promise.reject(failure);
    }
    fake.emit({ state: 'downloading', downloaded: 300, total: 300 });
    fake.dom('second download');
    fake.emit({ state: 'ready', version: '1.45.0' });
    fake.dom('ready');
    setTimeout(() => document.getElementById('restart').click(), 50);
    return Promise.resolve(null);
  },
};
)JS";

// Refuses the subscription the way an ungranted origin is refused.
const char* const kRefusingBridge = R"JS(
window.lumo = {
  listen(event) { return Promise.reject('Command plugin:event|listen not allowed by ACL'); },
  unlisten() { return Promise.resolve(); },
  emit() { return Promise.resolve(); },
  invoke(command, args) {
    fake.note({ command, args });
    return new Promise(() => {});
  },
};
)JS";

// The report the page sends for one status: the payload is passed on as received, wrapped with the
// event's name.
json status_event(const json& payload) { return {{"what", "event"}, {"event", "updater:state"}, {"payload", payload}}; }

class OrkanoStubPage : public ::testing::Test {
 protected:
  void SetUp() override {
    chromium_ = find_chromium();
    // A skip in SetUp keeps the test body from running, so the tests may dereference chromium_
    // without checking it.
    if (!chromium_) GTEST_SKIP() << "chromium is not installed";
  }
  std::optional<fs::path> chromium_;
};

// One load runs the whole chain: the flag starts a download on "available", that one fails, the
// script clicks Retry, the second reaches "ready", and the script clicks the restart button.
TEST_F(OrkanoStubPage, ReportsStatusesAnswersAndDrivesTheUpdateButtons) {
  // Both texts end up in one script element, which is how the second can use the `fake` object of
  // the first.
  PageRun run("road", {"ORKANO_STUB_AUTO_UPDATE=1"}, std::string(kBridgeBase) + kDownloadRoad);
  ASSERT_TRUE(run.backend_ready());
  std::string dom = run.load(*chromium_, run.harness_url());
  EXPECT_EQ(element_text(dom, "state"), "ready");

  // Must stay the same, letter for letter, as `failure` in the script. It comes back twice: as
  // "raw" in the error status and as the error of the rejected call.
  const std::string failure = "error sending request for url (https://orkano.ai/x): curl: timeout";
  const json error_status = {{"state", "error"},
                             {"category", "network"},
                             {"message", "No connection."},
                             {"hint", "Check the network."},
                             {"raw", failure}};
  const json start = {{"state", "downloading"}, {"downloaded", 0}, {"total", nullptr}};
  // The order follows the script: it emits its statuses before it returns its promise, so "error"
  // and "ready" come before the answer of their download. Sizes are reported as received, 150 and
  // not the 250 that the bar shows.
  const std::vector<json> expected = {
      {{"what", "subscribed"}, {"event", "updater:state"}, {"id", 7}},
      status_event({{"state", "available"}, {"version", "1.45.0"}, {"current", "1.44.30"}}),
      status_event(start),
      status_event({{"state", "downloading"}, {"downloaded", 100}, {"total", 300}}),
      status_event({{"state", "downloading"}, {"downloaded", 150}, {"total", 300}}),
      status_event(error_status),
      {{"what", "answer"}, {"operation", "start_update_download"}, {"ok", false}, {"error", failure}},
      status_event(start),
      status_event({{"state", "downloading"}, {"downloaded", 300}, {"total", 300}}),
      status_event({{"state", "ready"}, {"version", "1.45.0"}}),
      {{"what", "answer"}, {"operation", "start_update_download"}, {"ok", true}, {"value", nullptr}},
      {{"what", "restart_called"}, {"how", "button"}},
  };
  auto reports = run.reports();
  // Fatal, because the loop below indexes both lists up to the expected length.
  ASSERT_EQ(reports.size(), expected.size()) << json(reports).dump(1);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(reports[i], expected[i]) << "report " << i;

  std::vector<json> calls;
  std::map<std::string, json> views;
  // Bridge calls keep their order, as the test checks their sequence. Snapshots of the page are
  // looked up by label, and a repeated label would replace the earlier one.
  for (const auto& note : run.notes()) {
    if (note.contains("command")) calls.push_back(note);
    else views[note.value("label", "")] = note;
  }
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["command"], "start_update_download");  // on "available", by the flag
  // JSON.stringify leaves out undefined values, so an empty object here shows that the page really
  // passed one.
  EXPECT_EQ(calls[0]["args"], json::object());
  EXPECT_EQ(calls[1]["command"], "start_update_download");  // the Retry button
  EXPECT_EQ(calls[2]["command"], "restart_to_update");
  // The harness sets this mark when the call's note arrives, by looking for the report in the
  // journal at that moment.
  EXPECT_TRUE(calls[2]["restart_called_before"]) << "restart called before its report was journaled";

  ASSERT_EQ(views.size(), 4u);
  // The bar adds up piece sizes against the announced total.
  const json& pieces = views["pieces"];
  EXPECT_EQ(pieces["state"], "downloading");
  // 0 + 100 + 150 = 250. The script reads the attribute, so the value is a string and not a
  // number.
  EXPECT_EQ(pieces["value"], "250");
  EXPECT_EQ(pieces["max"], "300");
  EXPECT_EQ(pieces["bytes"], "250 B of 300 B");
  EXPECT_EQ(pieces["errorHidden"], true);
  const json& error = views["error"];
  EXPECT_EQ(error["state"], "error");
  EXPECT_EQ(error["errorHidden"], false);
  EXPECT_EQ(error["category"], "network");
  EXPECT_EQ(error["message"], "No connection.");
  EXPECT_EQ(error["hint"], "Check the network.");
  // A new download starts the sum again.
  const json& second = views["second download"];
  // Had the 250 of the first download been kept, this would read 550 B.
  EXPECT_EQ(second["bytes"], "300 B of 300 B");
  EXPECT_EQ(second["value"], "300");
  // The error shown after the first download has to disappear once the retry is under way.
  EXPECT_EQ(second["errorHidden"], true);
  const json& ready = views["ready"];
  EXPECT_EQ(ready["state"], "ready");
  // The "ready" status carries no sizes, so the check is that the bar is full, whatever its scale.
  EXPECT_EQ(ready["value"], ready["max"]);
}

// The restart flag has to work even when the page gets no statuses, and has to stop working once
// the journal holds a restart.
TEST_F(OrkanoStubPage, RefusedSubscriptionIsReportedAndRestartRunsOncePerJournal) {
  PageRun run("refused", {"ORKANO_STUB_AUTO_RESTART=1"}, std::string(kBridgeBase) + kRefusingBridge);
  ASSERT_TRUE(run.backend_ready());
  run.load(*chromium_, run.harness_url());
  // A refused subscription uses the same "subscribed" report, with "error" in place of "id". The
  // automatic restart follows it.
  const std::vector<json> expected = {
      {{"what", "subscribed"}, {"event", "updater:state"}, {"error", "Command plugin:event|listen not allowed by ACL"}},
      {{"what", "restart_called"}, {"how", "auto"}},
  };
  EXPECT_EQ(run.reports(), expected);
  auto notes = run.notes();
  // This script takes no snapshots, so the single note is the restart call.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["command"], "restart_to_update");
  EXPECT_TRUE(notes[0]["restart_called_before"]);

  // The page of the restarted shell loads again with the same journal.
  run.load(*chromium_, run.harness_url());
  // Two reports from the first load plus one. The journal already holds "restart_called", so the
  // backend now serves the page with the restart flag off.
  EXPECT_EQ(run.reports().size(), expected.size() + 1) << "only a new subscription report";
  EXPECT_EQ(run.notes().size(), 1u) << "restart called again";
}

TEST_F(OrkanoStubPage, MissingBridgeIsReported) {
  PageRun run("nobridge", {}, "");
  ASSERT_TRUE(run.backend_ready());
  // Loads straight from the backend and bypasses the harness, so nothing defines window.lumo. The
  // page's report then goes to the backend directly.
  std::string dom = run.load(*chromium_, run.backend_url());
  // With no bridge no status can arrive, so the page still shows "waiting" at the end.
  EXPECT_EQ(element_text(dom, "state"), "waiting");
  const std::vector<json> expected = {
      {{"what", "subscribed"}, {"event", "updater:state"}, {"error", "bridge missing"}}};
  EXPECT_EQ(run.reports(), expected);
}

}  // namespace
