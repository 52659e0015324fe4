// The test build's program: the product's assembly and entry steps, with the
// seams a test asks for through the environment.
//   LUMO_TEST_PORTS=<p>[,<p>...]    the backend's candidate ports (a malformed
//                                   list ends the program with 2)
//   LUMO_TEST_BURST_COUNT=<n>       n "downloading" statuses after setup, after
//   LUMO_TEST_BURST_AFTER_MS=<ms>   that delay and once the file named by
//   LUMO_TEST_BURST_WHEN=<file>     exists (the pages create it when they listen)
//   LUMO_TEST_UPDATE_ON_AVAILABLE=1 the download starts when a check finds a
//                                   release, as the page's button would start it
//   LUMO_TEST_CHANNEL_STATS=1       the event channel's size at exit, on stderr
//   LUMO_TEST_UI_WAITS=1            the longest wait of a task posted to the UI
//                                   thread after setup, on stderr at exit
//   LUMO_TEST_DIALOG_FILE=<file>    the box of a failure that ends the run
//                                   written there (and on Windows the
//                                   setup-failure dialogs); unset, no box
//                                   shows unless LUMO_TEST_FATAL_BOX=1
// Windows also:
//   LUMO_TEST_SHELL=headless|window the windowless shell, or real windows over
//                                   an engine whose views show nothing
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/assembly.hpp"
#include "platform/base/display_scaling.hpp"
#include "platform/base/system.hpp"
#include "platform/base/thread.hpp"
#include "platform/shell/shell_core.hpp"
#include "updater/flows/download_command.hpp"
#include "updater/install/installer_watch.hpp"

#ifdef _WIN32
#include "doubles/windows/blank_engine.hpp"
#include "doubles/windows/windowless_shell.hpp"
#include "platform/windows/base/wide.hpp"
#include "platform/windows/shell/web_shell.hpp"
#include "platform/windows/shell/webview2_engine.hpp"
#endif

namespace {

using namespace lumo;

std::string env(const char* name) { return platform::env_var(name).value_or(""); }

long number(const std::string& text, long otherwise) {
  long value = otherwise;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// The ports of "<p>[,<p>...]", or nullopt when any entry is not a port from 1
// to 65535: a test whose list is dropped must not end up on the product's ports.
std::optional<std::vector<std::uint16_t>> ports_from(const std::string& list) {
  std::vector<std::uint16_t> ports;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(',', start), list.size());
    const char* first = list.data() + start;
    const char* last = list.data() + end;
    unsigned long port = 0;
    const auto [stop, error] = std::from_chars(first, last, port);
    if (first == last || error != std::errc() || stop != last || port == 0 || port > 65535) return std::nullopt;
    ports.push_back(static_cast<std::uint16_t>(port));
    start = end + 1;
  }
  return ports;
}

// A burst of progress statuses, so tests can measure the event channel in the
// real web engine.
void start_burst(platform::Executor& executor, platform::WebShell& shell) {
  const long n = number(env("LUMO_TEST_BURST_COUNT"), 0);
  if (n <= 0) return;
  const long delay = number(env("LUMO_TEST_BURST_AFTER_MS"), 0);
  (void)executor.spawn([&shell, n, delay, when = env("LUMO_TEST_BURST_WHEN")](std::stop_token stop) {
    if (!platform::sleep_for(stop, std::chrono::milliseconds(delay))) return;
    while (!when.empty() && !std::filesystem::exists(when))
      if (!platform::sleep_for(stop, std::chrono::milliseconds(20))) return;
    for (long i = 1; i <= n; ++i)
      shell.emit("updater:state", "{\"state\":\"downloading\",\"downloaded\":" + std::to_string(i) +
                                      ",\"total\":" + std::to_string(n) + "}");
  });
}

// How long the UI thread keeps a posted task waiting: a task is posted every
// 10 ms from the setup's end on, and the longest wait is written at exit.
std::atomic<long long> longest_ui_wait_us{-1};

void watch_ui_thread(platform::Executor& executor, platform::WebShell& shell) {
  if (env("LUMO_TEST_UI_WAITS") != "1") return;
  longest_ui_wait_us = 0;
  (void)executor.spawn([&shell](std::stop_token stop) {
    while (platform::sleep_for(stop, std::chrono::milliseconds(10))) {
      shell.post([posted = std::chrono::steady_clock::now()] {
        const auto waited =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - posted).count();
        long long seen = longest_ui_wait_us.load();
        while (waited > seen && !longest_ui_wait_us.compare_exchange_weak(seen, waited)) {}
      });
    }
  });
}

void print_ui_wait() {
  if (const long long us = longest_ui_wait_us.load(); us >= 0)
    std::fprintf(stderr, "orkano-lumo: longest wait of a task posted to the UI thread: %lld ms\n", us / 1000);
}

// Where no page runs (the windowless shell), the download starts when a check
// finds a newer release. The check's telemetry record is sent just before its
// "available" status.
void download_on_available(platform::Executor& executor, updater::UpdateContext& updates) {
  updates.telemetry = [send = updates.telemetry, &executor, &updates](const std::string& event,
                                                                      const backend::TelemetryFields& fields) {
    send(event, fields);
    const bool available = event == "update_check" &&
                           std::find(fields.begin(), fields.end(),
                                     std::pair<std::string, std::string>{"outcome", "available"}) != fields.end();
    if (!available) return;
    auto started = executor.spawn([&updates](std::stop_token) { (void)updater::start_update_download(updates); });
    if (!started) std::fprintf(stderr, "test hook: could not start the download: %s\n", started.error().c_str());
  };
}

void print_channel_size(platform::WebShell& shell) {
  const auto* core = dynamic_cast<platform::ShellCore*>(&shell);
  if (!core) return;
  const auto stats = core->channel_stats();
  std::fprintf(stderr, "orkano-lumo: event channel at exit: %zu documents, %zu listeners\n", stats.documents,
               stats.listeners);
}

void record_dialog(const std::string& file, const std::string& title, const std::string& text) {
#ifdef _WIN32
  FILE* f = _wfopen(platform::windows::to_wide(file).c_str(), L"wb");
#else
  FILE* f = std::fopen(file.c_str(), "wb");
#endif
  if (!f) return;
  const std::string record = title + "\n" + text;
  std::fwrite(record.data(), 1, record.size(), f);
  std::fclose(f);
}

// Tests see no box unless they ask for one.
void choose_fatal_notice(app::TestSeams& seams) {
  if (const std::string file = env("LUMO_TEST_DIALOG_FILE"); !file.empty())
    seams.fatal_notice = [file](const std::string& title, const std::string& text) {
      record_dialog(file, title, text);
    };
  else if (env("LUMO_TEST_FATAL_BOX") != "1") seams.fatal_notice = nullptr;
}

#ifdef _WIN32

void choose_windows_shell(app::TestSeams& seams) {
  const std::string choice = env("LUMO_TEST_SHELL");
  const std::string dialog_file = env("LUMO_TEST_DIALOG_FILE");
  if (choice != "headless" && choice != "window" && dialog_file.empty()) return;
  seams.create_shell =
      [choice, dialog_file](platform::ShellSettings settings) -> lumo::Result<std::unique_ptr<platform::WebShell>> {
    using namespace platform::windows;
    if (choice == "headless") return make_windowless_shell(std::move(settings));
    SetupDialogs dialogs;
    if (!dialog_file.empty())
      dialogs.runtime_missing = dialogs.error = [dialog_file](const std::string& title, const std::string& text) {
        record_dialog(dialog_file, title, text);
      };
    if (choice != "window")
      return std::unique_ptr<platform::WebShell>(
          make_win32_shell(std::move(settings), make_webview2_engine(), std::move(dialogs)));
    auto engine = std::make_unique<BlankEngine>();
    auto* blank = engine.get();
    auto shell = make_win32_shell(std::move(settings), std::move(engine), std::move(dialogs));
    blank->bind(shell.get());
    return std::unique_ptr<platform::WebShell>(std::move(shell));
  };
}
#endif

}  // namespace

int main(int argc, char** argv) {
  platform::claim_display_scaling();
  platform::set_own_arguments(argc, argv);
  // A watch over an installer does only that.
  if (const auto watched = updater::run_installer_watch_if_asked()) return *watched;
  app::TestSeams seams;
  // Unset: the product's own ports, as for a developer's run of this build.
  if (const auto list = platform::env_var("LUMO_TEST_PORTS")) {
    const auto ports = ports_from(*list);
    if (!ports) {
      std::fprintf(stderr, "orkano-lumo: LUMO_TEST_PORTS is not a list of ports: \"%s\"\n", list->c_str());
      return 2;
    }
    seams.candidate_ports = *ports;
  }
  seams.setup_done = [](platform::Executor& executor, platform::WebShell& shell) {
    start_burst(executor, shell);
    watch_ui_thread(executor, shell);
  };
  if (!env("LUMO_TEST_UPDATE_ON_AVAILABLE").empty()) seams.updates_ready = download_on_available;
  seams.exit_requested = [stats = !env("LUMO_TEST_CHANNEL_STATS").empty()](platform::WebShell& shell) {
    if (stats) print_channel_size(shell);
    print_ui_wait();
  };
  choose_fatal_notice(seams);
#ifdef _WIN32
  choose_windows_shell(seams);
#endif
  return app::run_shell(seams);
}
