#pragma once
// The test side of the WebView2 runtime double (a stand-in WebView2Loader.dll
// placed beside the test programs). The product's adapter loads it as it
// loads the real loader; the tests reach the same module through
// `runtime_double()` to script what the page and the runtime do and to read
// what the adapter did. Everything here runs on the UI thread (the thread
// that made the environment) unless said otherwise; what the page or the
// runtime does is raised later, from the loop, never inside the call.
#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "WebView2.h"

namespace lumo::wv2double {

// What the runtime offers. Interfaces a real runtime may lack are left out
// by lowering a level; the adapter must then take its fallback.
struct Config {
  bool runtime_installed = true;
  int webview_level = 22;  // ICoreWebView2_N up to N (1, 4, 11 or 22)
  int settings_level = 5;  // ICoreWebView2SettingsN (1, 3 or 5)
  int controller_level = 2;  // ICoreWebView2ControllerN (1 or 2)
  int environment_level = 5;  // ICoreWebView2EnvironmentN (1 or 5)
  int frame_level = 7;  // ICoreWebView2FrameN (1, 2 or 7)
  HRESULT controller_error = S_OK;  // every controller creation fails so
  // The browser process and each view's renderer as real processes (the
  // helper program beside the double, asleep), ended by the double or by a
  // test; an environment's browser lingers a moment after its last view.
  bool processes = false;
};

// A request a document makes, and what it got back.
struct Request {
  std::string uri, method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
struct Answer {
  bool filtered = false;  // a filter of the adapter's matched and the handler was asked
  bool answered = false;  // a response was given (at once or through the deferral)
  int status = 0;
  std::string reason, headers, body;
};

struct ViewState {
  HWND parent = nullptr;
  HWND child = nullptr;  // the view's own window, a child of `parent`
  bool closed = false;
  RECT bounds{};
  std::vector<RECT> bounds_history;
  BOOL visible = FALSE;
  std::vector<BOOL> visibility_history;
  int focus_moves = 0;
  int position_notices = 0;  // NotifyParentWindowPositionChanged
  bool background_set = false;
  COREWEBVIEW2_COLOR background{};
  std::map<std::string, BOOL> settings;
  std::vector<std::string> filters;
  bool source_kind_filters = false;
  std::vector<std::string> scripts;
  std::vector<std::string> navigations;  // addresses the adapter asked for
  int reloads = 0;
  int devtools_opened = 0;
  DWORD browser_pid = 0;  // its browser process's id, as the view tells it
  std::string top_source;  // the top document's address
  std::vector<std::pair<std::uint64_t, std::string>> posted;  // (frame, json)
  std::vector<Answer> documents;  // the top documents' requests, as served
};

// A number for each thing a scripted step leads to, to look its outcome up.
using Step = std::uint64_t;

class Control {
 public:
  virtual ~Control() = default;
  // Before a run: forgets everything, and plays `config` from now on.
  virtual void reset(const Config& config) = 0;
  // Controllers made from now on fail with `error` (S_OK: they succeed again).
  virtual void fail_controllers(HRESULT error) = 0;
  // Any thread. The broken rules found so far.
  virtual std::vector<std::string> violations() = 0;
  // After the engine is gone: adds what is left (objects still referenced,
  // handlers still registered, deferrals never completed) and returns them all.
  virtual std::vector<std::string> finish() = 0;
  // Any thread: the runtime's steps still waiting to run.
  virtual bool idle() = 0;

  virtual std::size_t view_count() = 0;
  virtual ViewState view(std::size_t index) = 0;
  virtual int environments_made() = 0;
  virtual int browser_exits_raised() = 0;

  // The page's side: frame 0 is the top document, others as add_frame numbered them.
  virtual Step navigate(std::size_t view, std::uint64_t frame, const std::string& uri, bool user) = 0;
  virtual std::uint64_t add_frame(std::size_t view, std::uint64_t parent, const std::string& uri) = 0;
  virtual void remove_frame(std::size_t view, std::uint64_t frame) = 0;
  virtual Step request(std::size_t view, std::uint64_t frame, const Request& request) = 0;
  virtual void post_message(std::size_t view, std::uint64_t frame, const std::string& json) = 0;
  virtual void new_window(std::size_t view, const std::string& uri, bool user) = 0;
  virtual Step key(std::size_t view, UINT virtual_key) = 0;
  virtual Step context_menu(std::size_t view, const std::vector<std::string>& items) = 0;
  virtual void process_failed(std::size_t view, COREWEBVIEW2_PROCESS_FAILED_KIND kind) = 0;
  // The browser process ends unexpectedly: each view is told, then the environment.
  virtual void browser_crash() = 0;

  // Outcomes of steps.
  virtual bool navigation_cancelled(Step step) = 0;
  virtual std::string frame_source(std::size_t view, std::uint64_t frame) = 0;
  virtual Answer answer(Step step) = 0;
  virtual bool key_handled(Step step) = 0;
  // The items the menu is left with, by name (all of them when untouched).
  virtual std::vector<std::string> menu_left(Step step) = 0;
  virtual std::vector<std::pair<std::string, bool>> new_windows() = 0;  // (uri, handled)
  // Any thread: true while one of the adapter's handlers runs.
  virtual bool in_handler() = 0;
};

}  // namespace lumo::wv2double

// Exported by the double; the tests link against it.
#ifdef LUMO_RUNTIME_DOUBLE_BUILD
#define LUMO_RUNTIME_DOUBLE_API __declspec(dllexport)
#else
#define LUMO_RUNTIME_DOUBLE_API __declspec(dllimport)
#endif
extern "C" LUMO_RUNTIME_DOUBLE_API lumo::wv2double::Control* lumo_runtime_double();
