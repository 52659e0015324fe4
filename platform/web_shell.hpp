#pragma once
// The desktop web-view shell: the event loop, windows with web views, the
// asset origin, navigation, events to pages, exit and restart.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/assets.hpp"
#include "platform/result.hpp"

namespace lumo::platform {

struct WindowSettings {
  std::string label;
  std::string title;
  std::string url;  // first page, relative to the asset origin
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  std::uint8_t background[3] = {255, 255, 255};
  bool resizable = true;
  bool visible = true;
  bool focused = true;
  bool centered = false;
};

struct ShellSettings {
  std::string identifier;  // names the per-user profile folder
  std::vector<WindowSettings> windows;
  std::span<const Asset> assets;
  bool allow_automation = false;  // WebDriver control, test builds only
};

enum class RunEvent { Ready, ExitRequested, Exit };

class WebShell {
 public:
  virtual ~WebShell() = default;

  // Runs the event loop on the calling (UI) thread. When the loop is ready the
  // configured windows are created and then `on_ready` runs; an error from
  // either is returned as "window: …" or the setup step's text, and the loop
  // does not start. `on_event` sees every run event in order.
  virtual Result<void> run(const std::function<Result<void>()>& on_ready,
                           const std::function<void(RunEvent)>& on_event) = 0;

  // Any thread. True when the window existed when asked.
  virtual bool has_window(const std::string& label) = 0;
  // Any thread: navigation is requested on the UI thread; failures are dropped.
  virtual Result<void> navigate(const std::string& label, const std::string& url) = 0;
  // Any thread: broadcasts an event with a JSON payload to every page of every
  // window. Never blocks on the page and never fails.
  virtual void emit(const std::string& event, std::string payload_json) = 0;
  // Any thread: runs `fn` on the UI thread.
  virtual void post(std::function<void()> fn) = 0;
  // Any thread: raises the exit request and ends the loop.
  virtual void request_exit() = 0;
  // Clean-up before the process is replaced or ended without the loop.
  virtual void exit_cleanup() = 0;
};

}  // namespace lumo::platform
