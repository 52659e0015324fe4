#pragma once
// A web-view shell without windows: an event loop on the calling thread that
// records navigations and emitted events. For what needs a whole shell where
// no web view exists: the page calls and their services (tests, fuzzing), the
// windowless shell of the Windows test build, and the backend's supervision
// run on a loop. The update flows and the probe need none (their tests use
// a recording sink or hand-over).
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include "platform/shell/web_shell.hpp"

namespace lumo::platform {

class HeadlessShell final : public WebShell {
 public:
  explicit HeadlessShell(ShellSettings settings);

  Result<void> run(const std::function<Result<void>()>& on_ready,
                   const std::function<void(RunEvent)>& on_event) override;
  bool has_window(const std::string& label) override;
  Result<void> navigate(const std::string& label, const std::string& url) override;
  void emit(const std::string& event, std::string payload_json) override;
  void emit_to(const std::string& label, const std::string& event, std::string payload_json) override;
  // No documents here: listeners are accepted and never hear anything.
  Result<void> subscribe(std::uint64_t, const std::string&, const std::string&, const std::string&,
                         std::uint64_t) override {
    return {};
  }
  Result<void> unsubscribe(std::uint64_t, const std::string&, const std::string&, const std::string&,
                           std::uint64_t) override {
    return {};
  }
  void emit_to_document(std::uint64_t document, const std::string& event, std::string payload_json) override;
  Result<nlohmann::json> window_call(const std::string& label, const std::string& operation,
                                     const nlohmann::json& args) override;
  std::vector<std::string> window_labels() override;
  Result<void> bring_forward(const std::string& label, const std::string& startup_id) override;
  // A scripted page call, handed to the call handler on the loop thread.
  void call(IncomingCall call, Reply reply);
  void post(std::function<void()> fn) override;
  void request_exit() override;
  void drain_and_close() override {}

  // Closes a window as a user would; the last one raises the exit request.
  void close_window(const std::string& label);

  std::vector<std::pair<std::string, std::string>> navigations() const;  // (label, url)
  std::vector<std::pair<std::string, std::string>> events() const;  // (name, payload)
  struct DocumentEvent {
    std::uint64_t document;
    std::string event, payload;
  };
  std::vector<DocumentEvent> document_events() const;
  // How often a window was asked to come forward (a second launch).
  std::size_t shown() const;

 private:
  void begin_exit();

  ShellSettings settings_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  std::set<std::string> windows_;
  std::vector<std::pair<std::string, std::string>> navigations_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<DocumentEvent> document_events_;
  std::function<void(RunEvent)> on_event_;
  std::size_t shown_ = 0;
  bool quit_ = false;
  bool exit_raised_ = false;
};

}  // namespace lumo::platform
