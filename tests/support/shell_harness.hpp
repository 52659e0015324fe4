#pragma once
// The shell core on a UI thread of its own, as the program runs it on its
// main thread, over a scripted engine and a host the test chooses (the
// scripted one, or the system's), with the bridge's side of the channels.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/shell_config.hpp"
#include "common/url.hpp"
#include "doubles/fake_engine.hpp"
#include "doubles/fake_host.hpp"
#include "platform/shell/call_body.hpp"
#include "frontend/grants.hpp"
#include "platform/shell/event_channel.hpp"
#include "platform/shell/shell_core.hpp"

namespace lumo::shelltest {

using namespace std::chrono_literals;
using lumo::Result;
using lumo::platform::IncomingCall;
using lumo::platform::Reply;
using lumo::platform::ReplyKind;
using lumo::platform::RunEvent;
using lumo::platform::ShellCore;
using lumo::platform::ShellSettings;
using nlohmann::json;

inline WindowSettings second_window() {
  WindowSettings w = lumo::app::shell_config().window;
  w.label = "second";
  w.title = "Second";
  w.visible = false;
  return w;
}

// Polls `done` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// Runs `fn` on the shell's UI thread (posted to its loop) and returns its
// value; throws when the loop does not take it within 10 s.
template <class F>
auto on_loop(ShellCore& shell, F fn) {
  using R = decltype(fn());
  auto p = std::make_shared<std::promise<R>>();
  auto f = p->get_future();
  shell.post([p, fn]() mutable {
    if constexpr (std::is_void_v<R>) {
      fn();
      p->set_value();
    } else {
      p->set_value(fn());
    }
  });
  if (f.wait_for(10s) != std::future_status::ready) throw std::runtime_error("the UI thread did not answer");
  return f.get();
}

class Harness {
 public:
  using MakeHost = std::function<std::unique_ptr<lumo::platform::Host>()>;
  explicit Harness(std::vector<WindowSettings> windows = {lumo::app::shell_config().window}, MakeHost make_host = {})
      : make_host_(std::move(make_host)) {
    settings_.identifier = "ai.orkano.lumo";
    settings_.windows = std::move(windows);
    settings_.assets = lumo::app::splash_assets();
    settings_.bridge_script = "window.__key = \"@LUMO_KEY@\";";
    settings_.on_call = [this](IncomingCall call, Reply reply) {
      calls.push_back(call);
      if (answer) answer(call, reply);
      else replies.push_back(std::move(reply));
    };
    settings_.gate_call = [this](const std::string& window, const std::string& origin, const std::string& command) {
      if (gate) return gate(window, origin, command);
      return lumo::platform::CallGate{
          lumo::platform::CallGate::Verdict::Allow, {}, lumo::platform::kMaxCallBodyBytes, false};
    };
    // The product's window "main" with the backend on its first port.
    settings_.page_rules.granted = [](const std::string& label, const std::string& address) {
      return label == "main" && (lumo::frontend::is_local_origin(address) ||
                                 lumo::frontend::origin_matches("http://127.0.0.1:51894", address) ||
                                 lumo::frontend::origin_matches("http://localhost:51894", address));
    };
    settings_.page_rules.openable = [](const std::string& address) { return lumo::frontend::open_allowed(address); };
    settings_.on_document_gone = [this](std::uint64_t document) {
      gone.push_back(document);
      if (throw_when_gone) throw std::runtime_error("the services failed");
    };
  }
  // The shell (and the engine with it) goes after its thread has ended, so
  // tests can still look at what the engine saw.
  ~Harness() {
    stop();
    shell_.reset();
  }

  // Starts the loop; returns once the views exist and the setup step ran (or run ended).
  void start(std::function<Result<void>()> on_ready = [] { return Result<void>(); }) {
    std::promise<void> up;
    auto up_future = up.get_future();
    ui_ = std::thread([this, on_ready, &up] {
      std::unique_ptr<lumo::platform::Host> host;
      if (make_host_) {
        host = make_host_();
      } else {
        auto fake = std::make_unique<FakeHost>();
        fake->window_error = window_error;
        fake->input_reported = input_reported;
        fake_host_ = fake.get();
        windows_ = fake->windows;
        host = std::move(fake);
      }
      host_ = host.get();
      auto engine = std::make_unique<FakeEngine>();
      engine_ = engine.get();
      engine_->start_error = start_error;
      engine_->view_error = view_error;
      engine_->can_stream = can_stream;
      engine_->views_at_once = views_at_once;
      lumo::platform::ShellCoreOptions hooks;
      hooks.setup_failed = [this](const lumo::platform::EngineError& e) { setup_failures.push_back(e); };
      hooks.open_address = [this](const std::string& address) -> Result<void> {
        opened.push_back(address);
        return {};
      };
      shell_ = std::make_unique<ShellCore>(settings_, std::move(host), std::move(engine), hooks);
      engine_->post = [this](std::function<void()> fn) { shell_->post(std::move(fn)); };
      bool signalled = false;
      auto result = shell_->run(
          [&]() -> Result<void> {
            ready_ran = true;
            auto r = on_ready();
            up.set_value();
            signalled = true;
            return r;
          },
          [this](RunEvent e) {
            std::lock_guard lock(events_mutex_);
            events_.push_back(e);
          });
      outcome = result.ok() ? "" : result.error();
      if (!signalled) up.set_value();
      finished = true;
    });
    up_future.wait();
  }

  // Runs `fn` on the UI thread and returns its value.
  template <class F>
  auto on_ui(F fn) {
    return on_loop(*shell_, std::move(fn));
  }

  // UI thread: lets the loop run what is waiting (calls run after the
  // engine's handler returned).
  void settle() {
    for (int i = 0; i < 3; ++i) host_->pump(0ms);
  }

  // Waits until the core has done everything it would do unprompted: the
  // posted work before this ran, and its flush timer stopped (nothing left
  // that it may send). Checks that something did not happen follow this.
  bool quiet(std::chrono::milliseconds limit = 5s) {
    return eventually([&] { return on_ui([&] { return !fake_host_->timer_running(); }); }, limit);
  }

  void stop() {
    if (!ui_.joinable()) return;
    if (!finished) {
      if (cleaned) shell_->post([host = host_] { host->quit(); });
      else shell_->request_exit();
    }
    ui_.join();
  }

  std::vector<RunEvent> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }
  ShellCore& shell() { return *shell_; }
  FakeEngine& engine() { return *engine_; }
  FakeHost& fake_host() { return *fake_host_; }
  FakeViewState& view(std::size_t i = 0) { return *engine_->views.at(i); }
  FakeWindowState& window(std::size_t i = 0) { return *windows_->at(i); }

  std::optional<EngineError> start_error, view_error;
  std::optional<std::string> window_error;
  bool input_reported = false;  // the scripted host's windows report the user's input
  bool can_stream = false;
  bool views_at_once = false;
  bool throw_when_gone = false;  // the services' clean-up throws
  std::function<void(const IncomingCall&, Reply&)> answer;
  // UI thread: the grant decision from a call's head (all allowed, with the
  // ordinary body limit, when unset).
  lumo::platform::GateCall gate;
  std::vector<IncomingCall> calls;  // UI thread
  std::vector<Reply> replies;  // UI thread
  std::vector<std::uint64_t> gone;  // UI thread: documents whose channel closed
  std::vector<lumo::platform::EngineError> setup_failures;
  std::vector<std::string> opened;  // UI thread: addresses handed to the system's handler
  std::atomic<bool> ready_ran{false}, finished{false};
  bool cleaned = false;
  std::string outcome;

 private:
  MakeHost make_host_;
  ShellSettings settings_;
  std::thread ui_;
  std::unique_ptr<ShellCore> shell_;
  lumo::platform::Host* host_ = nullptr;
  FakeHost* fake_host_ = nullptr;
  std::shared_ptr<std::vector<std::shared_ptr<FakeWindowState>>> windows_;
  FakeEngine* engine_ = nullptr;
  std::mutex events_mutex_;
  std::vector<RunEvent> events_;
};

inline ResourceRequest ipc(const std::string& command, std::optional<std::string> origin, const std::string& body,
                           const std::string& method = "POST") {
  ResourceRequest r;
  r.method = method;
  r.uri = "lumo-ipc://localhost/" + command;
  if (origin) r.headers.emplace_back("Origin", *origin);
  r.headers.emplace_back("Content-Type", "text/plain;charset=UTF-8");
  r.body = body;
  return r;
}

inline std::string keyed(const std::string& key, const json& args = json::object()) {
  return json{{"key", key}, {"args", args}}.dump();
}

inline std::optional<std::string> header(const ResourceResponse& r, const std::string& name) {
  ResourceRequest probe;
  probe.headers = r.headers;
  return probe.header(name);
}

// One document as its bridge plays it: the frame it is in, its address as the
// engine reports it, its channel, and what it heard.
struct Page {
  Page() = default;
  Page(FakeViewState* v, FrameId f, std::string address) : view(v), frame(f), source(std::move(address)) {}
  FakeViewState* view = nullptr;
  FrameId frame = kTopFrame;
  std::string source;
  std::uint64_t document = 0;
  std::string token;
  bool acknowledges = true;
  std::size_t handled = 0;  // batches taken, as the bridge counts them
  std::vector<std::string> payloads;  // in the order heard
  std::vector<std::size_t> batch_sizes;
  std::string origin() const { return lumo::common::origin_of(source); }
};

inline std::string channel_request(const std::string& key, const std::string& request, json extra = json::object()) {
  extra["lumoChannel"] = true;
  extra["key"] = key;
  extra["request"] = request;
  return extra.dump();
}

inline std::string acknowledgement(std::uint64_t document, std::uint64_t count) {
  return json{{"lumoAck", count}, {"document", document}}.dump();
}

// UI thread. Asks for the page's channel as the bridge does; the answer must
// come at once, to the page's own frame. False when none came.
inline bool ask_channel(Page& page, const std::string& key) {
  static int asked = 0;
  const std::string request = "r" + std::to_string(++asked);
  FakeViewState& v = *page.view;
  const std::size_t before = v.posted.size();
  v.message(page.frame, page.source, channel_request(key, request));
  for (std::size_t i = before; i < v.posted.size(); ++i) {
    const auto answer = json::parse(v.posted[i].json);
    if (answer.value("request", "") != request) continue;
    EXPECT_EQ(v.posted[i].frame, page.frame) << "a channel answer went to another frame";
    if (!answer.contains("channel")) return false;
    page.document = answer.at("document").get<std::uint64_t>();
    page.token = answer.at("channel").get<std::string>();
    return true;
  }
  return false;
}

// UI thread. The page opens its channel and listens to "updater:state" with handler 1.
inline ::testing::AssertionResult listens(Harness& h, std::uint64_t view, Page& page) {
  if (!ask_channel(page, h.shell().key())) return ::testing::AssertionFailure() << "no channel for " << page.source;
  const auto listened = h.shell().subscribe(view, page.origin(), page.token, "updater:state", 1);
  if (!listened.ok()) return ::testing::AssertionFailure() << page.source << ": " << listened.error();
  return ::testing::AssertionSuccess();
}

// UI thread. The view's pages take their batches: each batch must be for the
// document in the frame it was posted to; a page acknowledges it later, as
// the bridge does after handing it to its listeners.
inline void play_pages(ShellCore& shell, FakeViewState& v, std::vector<Page*> pages) {
  v.on_post = [&shell, &v, pages](const FakeViewState::Posted& p) {
    const auto message = json::parse(p.json);
    if (!message.contains("batch")) return;
    Page* page = nullptr;
    for (Page* candidate : pages)
      if (candidate->frame == p.frame) page = candidate;
    ASSERT_TRUE(page) << "a batch for a frame without a page: " << p.json;
    ASSERT_EQ(message.at("document").get<std::uint64_t>(), page->document) << "a batch reached another document";
    page->batch_sizes.push_back(message.at("batch").size());
    for (const auto& item : message.at("batch")) {
      EXPECT_EQ(item[2], json::array({1})) << "handler ids of another document";
      page->payloads.push_back(item[1].dump());
    }
    ++page->handled;
    if (!page->acknowledges) return;
    shell.post([&v, page] { v.message(page->frame, page->source, acknowledgement(page->document, page->handled)); });
  };
}

// UI thread: the id the shell gives `v` (its calls carry it).
inline std::uint64_t view_id(Harness& h, FakeViewState& v) {
  v.request(ipc("app.name", "lumo://localhost", keyed(h.shell().key())));
  h.settle();
  return h.calls.back().view;
}

inline std::string status(int i) { return "{\"n\":" + std::to_string(i) + "}"; }
inline std::vector<std::string> statuses(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(status(i));
  return out;
}

}  // namespace lumo::shelltest
