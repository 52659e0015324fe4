// The WebView2 engine: a thin adapter from the shell's engine calls to the
// SDK's COM interfaces. It decides nothing; the loader DLL shipped beside the
// program is loaded at run time (MinGW cannot link the SDK's static loader).
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "platform/base/system.hpp"
#include "platform/shell/engine.hpp"
#include "platform/windows/base/com_apartment.hpp"
#include "platform/windows/base/loop_queue.hpp"
#include "platform/windows/base/os_error.hpp"
#include "platform/windows/base/wide.hpp"
#include "platform/windows/shell/webview2_com.hpp"
#include "platform/windows/shell/webview2_engine.hpp"
#include "platform/windows/shell/webview2_frames.hpp"
#include "platform/windows/shell/webview2_requests.hpp"
#include "platform/windows/shell/webview2_view.hpp"

namespace lumo::platform::windows {
namespace {

using namespace webview2;

using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using BrowserVersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

const HRESULT kNoRuntime = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

// One environment (one browser process, one hold on the user data folder)
// and whether its end has been told (ICoreWebView2Environment5; without it
// the browser process is waited for by its id).
struct EnvironmentRecord {
  ComPtr<ICoreWebView2Environment> environment;
  Registrations handlers;
  bool tells_exit = false;
  bool exited = false;
};

class Webview2Engine final : public Engine {
 public:
  ~Webview2Engine() override {
    for (auto& e : environments_) e->handlers.remove_all();
    if (current_) current_->handlers.remove_all();
    // Everything of the runtime's goes before its loader does: an object
    // released after FreeLibrary would be called through code that is gone.
    environments_.clear();
    current_.reset();
    waiting_.clear();
    later_.reset();
    for (const auto& [pid, process] : browsers_) ::CloseHandle(process);
    if (loader_) ::FreeLibrary(loader_);
  }

  std::optional<EngineError> start(const EngineOptions& options) override {
    // WebView2 needs a single-threaded apartment on the UI thread.
    apartment_.emplace(COINIT_APARTMENTTHREADED);
    // Work that must not run inside one of the runtime's handlers runs from the loop.
    later_.emplace();
    const auto exe = own_executable();
    const std::filesystem::path dll = (exe ? exe->parent_path() : std::filesystem::path()) / L"WebView2Loader.dll";
    loader_ = ::LoadLibraryW(dll.wstring().c_str());
    if (!loader_)
      return EngineError{EngineFailure::RuntimeMissing,
                         "WebView2Loader.dll cannot be loaded: " + os_error_text(::GetLastError())};
    create_ = reinterpret_cast<CreateEnvironmentFn>(
        reinterpret_cast<void*>(::GetProcAddress(loader_, "CreateCoreWebView2EnvironmentWithOptions")));
    auto version = reinterpret_cast<BrowserVersionFn>(
        reinterpret_cast<void*>(::GetProcAddress(loader_, "GetAvailableCoreWebView2BrowserVersionString")));
    if (!create_ || !version)
      return EngineError{EngineFailure::RuntimeMissing, "WebView2Loader.dll lacks the environment functions"};
    LPWSTR found = nullptr;
    const HRESULT hr_version = version(nullptr, &found);
    if (FAILED(hr_version) || !found) {
      if (found) ::CoTaskMemFree(found);
      return EngineError{EngineFailure::RuntimeMissing, "no WebView2 Runtime is installed"};
    }
    ::CoTaskMemFree(found);
    options_ = options;
    return begin_environment();
  }

  void create_view(void* window, const ViewSettings& settings, ViewEvents events, ViewDone done) override {
    Pending p{static_cast<HWND>(window), settings, std::move(events), std::move(done)};
    if (environment_lost_) {
      // The browser process that held the environment is gone. The next one
      // starts once the old one has let go of the user data folder.
      environment_lost_ = false;
      if (!current_ || !current_->tells_exit || current_->exited) {
        if (auto error = begin_environment()) {
          finish(std::move(p.done), nullptr, *error);
          return;
        }
      } else {
        restart_on_exit_ = true;
        environment_done_ = false;
      }
    }
    if (!environment_done_) {
      waiting_.push_back(std::move(p));
      return;
    }
    create_controller(std::move(p));
  }

  bool wait_for_exit(std::chrono::steady_clock::time_point deadline) override {
    // Environments that tell of their browser process's end are held until
    // it comes (the user data folder is free by then); the others are let
    // go, and their browser processes waited for by id.
    const auto told = [this] {
      return std::all_of(environments_.begin(), environments_.end(),
                         [](const auto& e) { return !e->tells_exit || e->exited; });
    };
    for (auto& e : environments_)
      if (!e->tells_exit) e->environment.Reset();
    std::vector<HANDLE> left;
    for (const auto& [pid, process] : browsers_) left.push_back(process);
    bool quit = false;
    int quit_code = 0;
    while (!left.empty() || !told()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      const auto wait =
          static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
      const DWORD count = static_cast<DWORD>(left.size());
      // Messages keep flowing (the runtime's last calls into this apartment
      // come through them) until a quit is met; that is kept for the loop.
      if (quit && count == 0) break;
      const DWORD r = quit ? ::WaitForMultipleObjects(count, left.data(), FALSE, wait)
                           : ::MsgWaitForMultipleObjects(count, left.data(), FALSE, wait, QS_ALLINPUT);
      if (r < WAIT_OBJECT_0 + count) {
        left.erase(left.begin() + (r - WAIT_OBJECT_0));
      } else if (!quit && r == WAIT_OBJECT_0 + count) {
        MSG msg;
        while (!quit && ::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
          if (msg.message == WM_QUIT) {
            quit = true;
            quit_code = static_cast<int>(msg.wParam);
            break;
          }
          ::TranslateMessage(&msg);
          ::DispatchMessageW(&msg);
        }
      } else if (r != WAIT_TIMEOUT) {
        break;
      }
    }
    if (quit) ::PostQuitMessage(quit_code);
    const bool ended = left.empty() && told();
    for (auto& e : environments_) e->handlers.remove_all();
    environments_.clear();
    current_.reset();
    for (const auto& [pid, process] : browsers_) ::CloseHandle(process);
    browsers_.clear();
    return ended;
  }

 private:
  struct Pending {
    HWND window;
    ViewSettings settings;
    ViewEvents events;
    ViewDone done;
  };

  void finish(ViewDone done, std::unique_ptr<EngineView> view, std::optional<EngineError> error) {
    auto shared = std::make_shared<std::unique_ptr<EngineView>>(std::move(view));
    // Not from inside one of the runtime's handlers: a view that failed may
    // end in a message box.
    later_->post([done = std::move(done), shared, error] { done(std::move(*shared), error); });
  }

  std::optional<EngineError> begin_environment() {
    environment_done_ = false;
    restart_on_exit_ = false;
    environment_error_.reset();
    auto record = std::make_shared<EnvironmentRecord>();
    current_ = record;
    auto env_options = make_environment_options(options_);
    std::weak_ptr<EnvironmentRecord> weak = record;
    auto handler =
        make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>(
            IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
            [this, weak](HRESULT hr, ICoreWebView2Environment* env) {
              const auto record = weak.lock();
              if (!record || record != current_) return S_OK;  // one given up on
              environment_done_ = true;
              if (SUCCEEDED(hr) && env) {
                record->environment = env;
                environments_.push_back(record);
                watch_exit(*record);
              } else {
                environment_error_ =
                    EngineError{hr == kNoRuntime ? EngineFailure::RuntimeMissing : EngineFailure::Other,
                                "the WebView2 environment failed: " + hresult_text(hr)};
              }
              auto waiting = std::move(waiting_);
              waiting_.clear();
              for (auto& w : waiting) create_controller(std::move(w));
              return S_OK;
            });
    const HRESULT hr = create_(nullptr, options_.user_data_folder.wstring().c_str(), env_options.Get(), handler.Get());
    if (FAILED(hr))
      return EngineError{hr == kNoRuntime ? EngineFailure::RuntimeMissing : EngineFailure::Other,
                         "the WebView2 environment cannot be created: " + hresult_text(hr)};
    return std::nullopt;
  }

  // The browser process's end, told once it has let go of the user data
  // folder: a restart or a new environment waits for it.
  void watch_exit(EnvironmentRecord& record) {
    ComPtr<ICoreWebView2Environment5> env5;
    if (FAILED(record.environment->QueryInterface(IID_ICoreWebView2Environment5,
                                                  reinterpret_cast<void**>(env5.GetAddressOf()))))
      return;
    std::weak_ptr<EnvironmentRecord> weak = current_;
    record.handlers.add(env5.Get(), &ICoreWebView2Environment5::add_BrowserProcessExited,
                        &ICoreWebView2Environment5::remove_BrowserProcessExited,
                        make_handler<ICoreWebView2BrowserProcessExitedEventHandler, ICoreWebView2Environment*,
                                     ICoreWebView2BrowserProcessExitedEventArgs*>(
                            IID_ICoreWebView2BrowserProcessExitedEventHandler,
                            [this, weak](ICoreWebView2Environment*, ICoreWebView2BrowserProcessExitedEventArgs*) {
                              const auto record = weak.lock();
                              if (!record) return S_OK;
                              record->exited = true;
                              if (record == current_ && restart_on_exit_) {
                                restart_on_exit_ = false;
                                later_->post([this] { restart_environment(); });
                              }
                              return S_OK;
                            }));
    record.tells_exit = true;
  }

  void restart_environment() {
    if (auto error = begin_environment()) {
      environment_done_ = true;
      environment_error_ = error;
      auto waiting = std::move(waiting_);
      waiting_.clear();
      for (auto& w : waiting) create_controller(std::move(w));
    }
  }

  void create_controller(Pending p) {
    ComPtr<ICoreWebView2Environment> env = current_ ? current_->environment : nullptr;
    if (!env) {
      finish(std::move(p.done), nullptr,
             environment_error_.value_or(EngineError{EngineFailure::Other, "no WebView2 environment"}));
      return;
    }
    auto shared = std::make_shared<Pending>(std::move(p));
    auto handler = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                ICoreWebView2Controller*>(
        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
        [this, shared, env](HRESULT hr, ICoreWebView2Controller* controller) {
          if (FAILED(hr) || !controller) {
            finish(std::move(shared->done), nullptr,
                   EngineError{hr == kNoRuntime ? EngineFailure::RuntimeMissing : EngineFailure::Other,
                               "the WebView2 controller failed: " + hresult_text(hr)});
            return S_OK;
          }
          if (auto view = attach(env, controller, *shared))
            finish(std::move(shared->done), std::move(view), std::nullopt);
          else
            finish(std::move(shared->done), nullptr, EngineError{EngineFailure::Other, "the WebView2 view is missing"});
          return S_OK;
        });
    // The view's colour from its first frame on, before the controller
    // exists to be told (the runtime reads this when it makes the view).
    const auto& bg = shared->settings.background;
    wchar_t colour[16];
    swprintf(colour, 16, L"FF%02X%02X%02X", bg[0], bg[1], bg[2]);
    ::SetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", colour);
    const HRESULT hr = env->CreateCoreWebView2Controller(shared->window, handler.Get());
    if (FAILED(hr))
      finish(std::move(shared->done), nullptr,
             EngineError{EngineFailure::Other, "the WebView2 controller cannot be created: " + hresult_text(hr)});
  }

  // Where the environment does not tell of its browser process's end, the
  // process is watched from the start, to be waited for when this process
  // is about to be replaced.
  void watch_browser(ICoreWebView2* webview) {
    if (current_ && current_->tells_exit) return;
    UINT32 pid = 0;
    if (FAILED(webview->get_BrowserProcessId(&pid)) || pid == 0 || browsers_.count(pid)) return;
    if (HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid)) browsers_[pid] = process;
  }

  std::unique_ptr<EngineView> attach(ComPtr<ICoreWebView2Environment> env, ICoreWebView2Controller* controller,
                                     Pending& p) {
    ComPtr<ICoreWebView2> webview;
    if (FAILED(controller->get_CoreWebView2(&webview)) || !webview) return nullptr;
    auto alive = std::make_shared<std::atomic<bool>>(true);
    auto handlers = std::make_shared<Registrations>();
    watch_browser(webview.Get());
    ComPtr<ICoreWebView2Controller2> controller2;
    if (SUCCEEDED(controller->QueryInterface(IID_ICoreWebView2Controller2,
                                             reinterpret_cast<void**>(controller2.GetAddressOf()))))
      controller2->put_DefaultBackgroundColor(
          {255, p.settings.background[0], p.settings.background[1], p.settings.background[2]});
    // Child frames' documents get the script too: each has its own bridge.
    if (!p.settings.document_script.empty())
      webview->AddScriptToExecuteOnDocumentCreated(to_wide(p.settings.document_script).c_str(), nullptr);
    if (apply_features(webview.Get(), p.settings.features)) {
      ComPtr<ICoreWebView2_11> webview11;
      webview->QueryInterface(IID_ICoreWebView2_11, reinterpret_cast<void**>(webview11.GetAddressOf()));
      handlers->add(webview11.Get(), &ICoreWebView2_11::add_ContextMenuRequested,
                    &ICoreWebView2_11::remove_ContextMenuRequested,
                    make_handler<ICoreWebView2ContextMenuRequestedEventHandler, ICoreWebView2*,
                                 ICoreWebView2ContextMenuRequestedEventArgs*>(
                        IID_ICoreWebView2ContextMenuRequestedEventHandler,
                        [](ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs* args) {
                          return filter_context_menu(args);
                        }));
    }
    bool source_kinds = !p.settings.request_filters.empty();
    for (const auto& filter : p.settings.request_filters)
      source_kinds = add_filter(webview.Get(), filter) && source_kinds;
    log_view(env.Get(), webview.Get(), source_kinds);

    auto events = std::make_shared<ViewEvents>(std::move(p.events));
    auto frames = std::make_shared<FrameTable>();
    watch_top_navigations(webview.Get(), *handlers, alive, events);
    handlers->add(webview.Get(), &ICoreWebView2::add_WebMessageReceived, &ICoreWebView2::remove_WebMessageReceived,
                  make_handler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                               ICoreWebView2WebMessageReceivedEventArgs*>(
                      IID_ICoreWebView2WebMessageReceivedEventHandler,
                      [alive, events](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* message) {
                        report_message(*alive, *events, kTopFrame, message);
                        return S_OK;
                      }));
    track_frames(webview.Get(), *handlers, alive, events, frames);
    // No pop-up of the runtime's own: handled without a window, and reported.
    handlers->add(webview.Get(), &ICoreWebView2::add_NewWindowRequested, &ICoreWebView2::remove_NewWindowRequested,
                  make_handler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                               ICoreWebView2NewWindowRequestedEventArgs*>(
                      IID_ICoreWebView2NewWindowRequestedEventHandler,
                      [alive, events](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                        if (!args) return S_OK;
                        args->put_Handled(TRUE);
                        LPWSTR uri = nullptr;
                        if (!*alive || !events->new_window_requested || FAILED(args->get_Uri(&uri))) return S_OK;
                        NewWindowRequest request;
                        request.uri = take_co_string(uri);
                        BOOL user = FALSE;
                        request.user_initiated = SUCCEEDED(args->get_IsUserInitiated(&user)) && user;
                        // The frame that asked, where the runtime says (else the core takes the top document's).
                        ComPtr<ICoreWebView2NewWindowRequestedEventArgs3> args3;
                        ComPtr<ICoreWebView2FrameInfo> from;
                        LPWSTR source = nullptr;
                        if (SUCCEEDED(args->QueryInterface(IID_ICoreWebView2NewWindowRequestedEventArgs3,
                                                           reinterpret_cast<void**>(args3.GetAddressOf()))) &&
                            SUCCEEDED(args3->get_OriginalSourceFrameInfo(&from)) && from &&
                            SUCCEEDED(from->get_Source(&source)))
                          request.source = take_co_string(source);
                        events->new_window_requested(request);
                        return S_OK;
                      }));
    handlers->add(
        webview.Get(), &ICoreWebView2::add_ProcessFailed, &ICoreWebView2::remove_ProcessFailed,
        make_handler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>(
            IID_ICoreWebView2ProcessFailedEventHandler,
            [this, alive, events](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
              COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
              if (!args || FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
              const ProcessFailure failure = failure_kind(kind);
              // Views made from now on need an environment with a browser process.
              if (failure == ProcessFailure::Browser) environment_lost_ = true;
              if (*alive && events->process_failed) events->process_failed(failure);
              return S_OK;
            }));
    watch_requests(webview.Get(), *handlers, env, alive, events, *later_);
    // Keys typed in the page go to the browser process, not to this loop:
    // the window's menu accelerators are offered them here.
    handlers->add(
        controller, &ICoreWebView2Controller::add_AcceleratorKeyPressed,
        &ICoreWebView2Controller::remove_AcceleratorKeyPressed,
        make_handler<ICoreWebView2AcceleratorKeyPressedEventHandler, ICoreWebView2Controller*,
                     ICoreWebView2AcceleratorKeyPressedEventArgs*>(
            IID_ICoreWebView2AcceleratorKeyPressedEventHandler,
            [alive, events](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
              COREWEBVIEW2_KEY_EVENT_KIND kind{};
              UINT key = 0;
              if (!*alive || !events->key_pressed || !args || FAILED(args->get_KeyEventKind(&kind)) ||
                  FAILED(args->get_VirtualKey(&key)))
                return S_OK;
              if (kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN && kind != COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN)
                return S_OK;
              const auto down = [](int vk) { return (::GetKeyState(vk) & 0x8000) != 0; };
              if (events->key_pressed(KeyPress{key, down(VK_CONTROL), down(VK_SHIFT), down(VK_MENU)}))
                args->put_Handled(TRUE);
              return S_OK;
            }));
    // A window made minimised shows its view only once restored.
    controller->put_IsVisible(::IsIconic(p.window) ? FALSE : TRUE);
    return make_view(p.window, ComPtr<ICoreWebView2Controller>(controller), std::move(webview), alive,
                     std::move(frames), std::move(handlers));
  }

  // First in, last out: the thread leaves the apartment after all the rest is gone.
  std::optional<ComApartment> apartment_;
  HMODULE loader_ = nullptr;
  std::optional<LoopQueue> later_;
  CreateEnvironmentFn create_ = nullptr;
  EngineOptions options_;
  std::shared_ptr<EnvironmentRecord> current_;
  std::vector<std::shared_ptr<EnvironmentRecord>> environments_;  // those made, until their end is waited for
  bool environment_done_ = false;
  bool environment_lost_ = false;
  bool restart_on_exit_ = false;
  std::optional<EngineError> environment_error_;
  std::vector<Pending> waiting_;
  std::map<UINT32, HANDLE> browsers_;  // browser processes by id, opened to wait for their end
};

}  // namespace

std::unique_ptr<platform::Engine> make_webview2_engine() { return std::make_unique<Webview2Engine>(); }

}  // namespace lumo::platform::windows
