// webview2-smoke: the shell core over the real Win32 host and the real
// WebView2 adapter, on an installed WebView2 Runtime, through the scenario
// the scripted-engine tests play. Prints one line per check, then "pass" or
// "fail" (exit code 0 or 1). Needs a Windows desktop session; its profile is
// a folder of its own, removed at the end.
#include <windows.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "frontend/grants.hpp"
#include "platform/base/system.hpp"
#include "platform/shell/shell_core.hpp"
#include "platform/windows/shell/webview2_engine.hpp"
#include "platform/windows/shell/win32_host.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace shell = lumo::platform::shell;

constexpr char kSplash[] = R"(<!doctype html><title>Orkano Lumo</title><p>Starting…</p>
<script>lumo.invoke("smoke.report", {what: "splash"});</script>)";

// The top page: it listens, obeys "smoke:do" and holds a granted frame
// (another host of the same server) and a refused one (another port).
constexpr char kTop[] = R"(<!doctype html><title>smoke</title>
<script>
const doc = Math.random().toString(36).slice(2);
const report = (what, extra) => lumo.invoke("smoke.report", Object.assign({what, doc}, extra || {}));
lumo.listen("smoke:do", (e) => (0, eval)(e.payload.js));
lumo.listen("smoke:ping", (e) => report("heard", {payload: e.payload}))
  .then(() => report("listening"), (error) => report("refused", {error: String(error)}));
</script>
<iframe src="http://localhost:@A@/frame"></iframe>
<iframe src="http://127.0.0.1:@B@/frame"></iframe>)";

constexpr char kFrame[] = R"(<!doctype html><title>frame</title>
<script>
const doc = Math.random().toString(36).slice(2);
const report = (what, extra) => lumo.invoke("smoke.report", Object.assign({what, doc}, extra || {}));
lumo.listen("smoke:ping", (e) => report("heard", {payload: e.payload}))
  .then(() => report("listening"), (error) => report("refused", {error: String(error)}));
</script>)";

const lumo::platform::Asset kAssets[] = {{"index.html", "text/html", kSplash}};

std::string replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

struct Report {
  std::string what, doc, origin;
  json args;
};

// What the pages reported, and what the shell handed to the system.
class Record {
 public:
  void add(Report r) {
    std::lock_guard lock(m_);
    reports_.push_back(std::move(r));
    cv_.notify_all();
  }
  void opened(const std::string& address) {
    std::lock_guard lock(m_);
    opened_.push_back(address);
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(m_);
    return opened_;
  }
  // The first report after `from` (an index) that matches, within `limit`.
  std::optional<Report> wait(const std::function<bool(const Report&)>& match, std::chrono::milliseconds limit,
                             std::size_t from = 0) {
    std::unique_lock lock(m_);
    std::optional<Report> found;
    cv_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < reports_.size(); ++i)
        if (match(reports_[i])) {
          found = reports_[i];
          return true;
        }
      return false;
    });
    return found;
  }
  std::size_t size() {
    std::lock_guard lock(m_);
    return reports_.size();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
  std::vector<std::string> opened_;
};

// Visible top-level windows of this process.
int own_windows() {
  struct Count {
    DWORD pid;
    int n = 0;
  } count{::GetCurrentProcessId()};
  ::EnumWindows(
      [](HWND hwnd, LPARAM data) -> BOOL {
        auto* c = reinterpret_cast<Count*>(data);
        DWORD pid = 0;
        ::GetWindowThreadProcessId(hwnd, &pid);
        if (pid == c->pid && ::IsWindowVisible(hwnd)) ++c->n;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&count));
  return count.n;
}

}  // namespace

int main() {
  httplib::Server a, b;
  const int port_a = a.bind_to_any_port("127.0.0.1"), port_b = b.bind_to_any_port("127.0.0.1");
  if (port_a <= 0 || port_b <= 0) {
    std::printf("webview2-smoke: cannot listen on loopback\nfail\n");
    return 1;
  }
  const std::string top_origin = "http://127.0.0.1:" + std::to_string(port_a);
  const std::string frame_origin = "http://localhost:" + std::to_string(port_a);
  const std::string refused_origin = "http://127.0.0.1:" + std::to_string(port_b);
  const std::string top_page = replace(replace(kTop, "@A@", std::to_string(port_a)), "@B@", std::to_string(port_b));
  for (httplib::Server* s : {&a, &b}) {
    s->Get("/top", [&](const httplib::Request&, httplib::Response& res) { res.set_content(top_page, "text/html"); });
    s->Get("/frame", [](const httplib::Request&, httplib::Response& res) { res.set_content(kFrame, "text/html"); });
  }
  std::thread serve_a([&] { a.listen_after_bind(); }), serve_b([&] { b.listen_after_bind(); });

  Record record;
  lumo::platform::ShellSettings settings;
  // A profile of its own beside the program's, removed at the end.
  settings.identifier = "ai.orkano.lumo.webview2-smoke";
  const auto profile = lumo::platform::user_data_dir(settings.identifier);
  lumo::platform::WindowSettings window;
  window.label = "main";
  window.title = "webview2-smoke";
  window.url = "index.html";
  window.width = 1024;
  window.height = 720;
  settings.windows = {window};
  settings.assets = kAssets;
  settings.bridge_script = std::string(lumo::frontend::bridge_script());
  shell::ShellCore* core = nullptr;
  const auto granted = [&](const std::string& origin) {
    return origin == top_origin || origin == frame_origin || origin == "lumo://localhost";
  };
  settings.on_call = [&](lumo::platform::IncomingCall call, lumo::platform::Reply reply) {
    if (!call.key_ok) return reply(lumo::platform::ReplyKind::Err, "no key");
    if (call.command == "smoke.report") {
      record.add({call.args.value("what", ""), call.args.value("doc", ""), call.origin, call.args});
      return reply(lumo::platform::ReplyKind::Ok, nullptr);
    }
    if (call.command == "event.listen" || call.command == "event.unlisten") {
      if (!granted(call.origin)) return reply(lumo::platform::ReplyKind::Err, "not granted");
      const auto event = call.args.value("event", "");
      const auto handler = call.args.value("handler", std::uint64_t{0});
      const auto channel = call.args.value("channel", "");
      auto done = call.command == "event.listen" ? core->subscribe(call.view, call.origin, channel, event, handler)
                                                 : core->unsubscribe(call.view, call.origin, channel, event, handler);
      if (!done) return reply(lumo::platform::ReplyKind::Err, done.error());
      return reply(lumo::platform::ReplyKind::Ok, handler);
    }
    reply(lumo::platform::ReplyKind::Err, "unknown command " + call.command);
  };
  shell::CoreHooks hooks;
  hooks.setup_failed = [](const shell::EngineError& e) { std::printf("webview2-smoke: setup failed: %s\n", e.text.c_str()); };
  hooks.open_address = [&](const std::string& address) -> lumo::Result<void> {
    record.opened(address);
    return {};
  };
  shell::ShellCore smoke(settings, lumo::platform::windows::make_win32_host(),
                         lumo::platform::windows::make_webview2_engine(), hooks);
  core = &smoke;

  std::atomic<int> failures{0};
  const auto check = [&](const std::string& name, bool ok, const std::string& detail = "") {
    std::printf("%s %s%s%s\n", ok ? "ok  " : "FAIL", name.c_str(), detail.empty() ? "" : ": ", detail.c_str());
    std::fflush(stdout);
    if (!ok) ++failures;
  };
  const auto from = [](const std::string& what, const std::string& origin) {
    return [what, origin](const Report& r) { return r.what == what && r.origin == origin; };
  };
  const auto run_in_top = [&](const std::string& js) { smoke.emit("smoke:do", json{{"js", js}}.dump()); };

  std::thread driver([&] {
    check("the splash is served from the embedded assets", record.wait(from("splash", "lumo://localhost"), 30s).has_value());
    (void)smoke.navigate("main", top_origin + "/top");
    const auto top = record.wait(from("listening", top_origin), 30s);
    check("a page on a loopback origin calls the shell and listens, its Origin header seen", top.has_value());
    check("a granted frame (another origin) listens under its own origin",
          record.wait(from("listening", frame_origin), 20s).has_value());
    const auto refused = record.wait(from("refused", refused_origin), 20s);
    check("a frame of an origin without the grant is refused under its own origin", refused.has_value(),
          refused ? refused->args.value("error", "") : "");
    smoke.emit("smoke:ping", R"({"n":1})");
    check("the page hears its event", record.wait(from("heard", top_origin), 10s).has_value());
    check("the granted frame hears it too", record.wait(from("heard", frame_origin), 10s).has_value());
    check("the refused frame hears nothing", !record.wait(from("heard", refused_origin), 1s).has_value());
    if (!top) return smoke.request_exit();

    std::size_t mark = record.size();
    run_in_top("report('focus', {focus: document.hasFocus()})");
    const auto focus = record.wait(from("focus", top_origin), 10s, mark);
    check("the keyboard focus is in the page", focus && focus->args.value("focus", false));

    run_in_top("history.back(); setTimeout(() => report('still'), 2000)");
    const auto still = record.wait(from("still", top_origin), 10s);
    check("Back does not return to the splash", still && still->doc == top->doc);

    const int windows_before = own_windows();
    run_in_top("window.open('https://example.com/smoke'); window.open('about:blank'); report('opened')");
    record.wait(from("opened", top_origin), 10s);
    std::this_thread::sleep_for(1s);
    check("window.open of a web address goes to the system's handler, of others opens nothing",
          record.opened() == std::vector<std::string>{"https://example.com/smoke"} && own_windows() == windows_before);

    mark = record.size();
    (void)smoke.navigate("main", "edge://kill");
    const auto reloaded = record.wait(
        [&](const Report& r) { return r.what == "listening" && r.origin == top_origin && r.doc != top->doc; }, 30s, mark);
    check("a renderer crash is recovered: the page loads again and listens", reloaded.has_value());

    mark = record.size();
    (void)smoke.navigate("main", "edge://inducebrowsercrashforrealz");
    const auto recreated = record.wait(from("listening", top_origin), 60s, mark);
    check("a browser-process crash is recovered: a new view loads the page and listens", recreated.has_value());
    smoke.request_exit();
  });

  const auto ran = smoke.run([] { return lumo::Result<void>(); }, [](lumo::platform::RunEvent) {});
  driver.join();
  if (!ran) check("the run ends without an error", false, ran.error());
  a.stop();
  b.stop();
  serve_a.join();
  serve_b.join();
  std::error_code ignored;
  std::filesystem::remove_all(profile, ignored);
  std::printf("%s\n", failures == 0 ? "pass" : "fail");
  return failures == 0 ? 0 : 1;
}
