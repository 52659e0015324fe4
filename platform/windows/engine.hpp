#pragma once
// What the Windows shell needs of its web engine. WebView2 provides it
// (webview2_engine.cpp); tests drive the shell through a scripted double.
// Everything here is called, and calls back, on the UI thread.
#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>


namespace lumo::platform::windows {

struct ResourceRequest {
  std::string method;
  std::string uri;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Header names compare without regard to case.
  std::optional<std::string> header(const std::string& name) const;
};

struct ResourceResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Answers a deferred resource request, once, on the UI thread.
using Respond = std::function<void(ResourceResponse)>;

struct SchemeRegistration {
  std::string scheme;
  bool treat_as_secure = true;
  bool has_authority = true;
  std::vector<std::string> allowed_origins;
};

struct EngineOptions {
  std::wstring user_data_folder;
  std::wstring browser_arguments;
  std::vector<SchemeRegistration> schemes;
};

// What a view tells the shell.
struct ViewEvents {
  // A new document is being committed; `uri` is its address.
  std::function<void(const std::string& uri)> document_committed;
  // A request to one of the filtered address patterns; answered through Respond.
  std::function<void(ResourceRequest, Respond)> resource_requested;
};

struct ViewSettings {
  std::string document_script;               // runs at document creation, top frame
  std::vector<std::string> request_filters;  // e.g. "lumo://*"
  std::uint8_t background[3] = {255, 255, 255};
};

class EngineView {
 public:
  virtual ~EngineView() = default;
  virtual void navigate(const std::string& url) = 0;
  // `done` runs once the page has run the script (or failed to).
  virtual void execute_script(const std::string& script, std::function<void()> done) = 0;
  virtual void set_bounds(const RECT& client) = 0;
  virtual void toggle_devtools() = 0;
  // Closes the view; no event or completion of it arrives afterwards.
  virtual void close() = 0;
};

enum class EngineFailure { RuntimeMissing, Other };
struct EngineError {
  EngineFailure kind = EngineFailure::Other;
  std::string text;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Finds the runtime and begins creating the environment; an error here
  // means no view can ever be made.
  virtual std::optional<EngineError> start(const EngineOptions& options) = 0;
  // Creates a view filling `window`; `done` runs later with the view, or
  // with no view and the reason.
  using ViewDone = std::function<void(std::unique_ptr<EngineView>, std::optional<EngineError>)>;
  virtual void create_view(HWND window, const ViewSettings& settings, ViewEvents events, ViewDone done) = 0;
};

}  // namespace lumo::platform::windows
