// The WebView2 engine: a thin adapter from the shell's engine calls to the
// SDK's COM interfaces. It decides nothing; the loader DLL shipped beside the
// program is loaded at run time (MinGW cannot link the SDK's static loader).
#include <windows.h>
#include <objbase.h>
#include <commctrl.h>
#include <shlwapi.h>
#include <wrl/client.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "WebView2.h"
#include "platform/base/log.hpp"
#include "platform/base/system.hpp"
#include "platform/shell/engine.hpp"
#include "platform/windows/base/wide.hpp"
#include "platform/windows/shell/webview2_engine.hpp"

namespace lumo::platform::windows {
namespace {

using Microsoft::WRL::ComPtr;
using namespace shell;

// Browser features a desktop program has no use for: Office viewers, the PDF
// viewer's own window and SmartScreen on a program's own pages.
constexpr wchar_t kBrowserArguments[] = L"--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection";

using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                      ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using BrowserVersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

const HRESULT kNoRuntime = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

std::string hresult_text(HRESULT hr) { return system_error_text(static_cast<unsigned long>(hr)); }

// Strings handed out through COM are the callee's CoTaskMemAlloc copies.
LPWSTR co_copy(const std::wstring& s) {
  auto* out = static_cast<LPWSTR>(::CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  if (out) std::copy(s.c_str(), s.c_str() + s.size() + 1, out);
  return out;
}

std::string take_co_string(LPWSTR s) {
  if (!s) return {};
  std::string out = from_wide(s);
  ::CoTaskMemFree(s);
  return out;
}

// Property accessors of the option objects below: out-parameters are checked,
// strings handed out are copies.
HRESULT get_text(const std::wstring& field, LPWSTR* value) {
  if (!value) return E_POINTER;
  *value = co_copy(field);
  return *value ? S_OK : E_OUTOFMEMORY;
}
HRESULT put_text(std::wstring& field, LPCWSTR value) {
  field = value ? value : L"";
  return S_OK;
}
HRESULT get_flag(BOOL field, BOOL* value) {
  if (!value) return E_POINTER;
  *value = field;
  return S_OK;
}
HRESULT put_flag(BOOL& field, BOOL value) {
  field = value;
  return S_OK;
}

// A CoTaskMemAlloc array of the items, each made by `take` (a copy or a
// counted reference), as COM list getters hand out.
template <class Item, class Source, class Take>
HRESULT get_list(const std::vector<Source>& items, UINT32* count, Item** list, Take take) {
  if (!count || !list) return E_POINTER;
  *count = 0;
  *list = nullptr;
  if (items.empty()) return S_OK;
  auto* out = static_cast<Item*>(::CoTaskMemAlloc(items.size() * sizeof(Item)));
  if (!out) return E_OUTOFMEMORY;
  for (std::size_t i = 0; i < items.size(); ++i) out[i] = take(items[i]);
  *count = static_cast<UINT32>(items.size());
  *list = out;
  return S_OK;
}

// Takes over the reference `p` comes with. MinGW's ComPtr::Attach adds a
// reference of its own (the SDK's does not), which would keep every handler,
// and what it holds, alive for ever.
template <class T>
ComPtr<T> adopt(T* p) {
  ComPtr<T> c;
  *c.ReleaseAndGetAddressOf() = p;
  return c;
}

// Reference counting shared by the COM objects below.
template <class Self>
class RefCounted {
 public:
  ULONG add_ref() { return ++refs_; }
  ULONG release() {
    const ULONG n = --refs_;
    if (n == 0) delete static_cast<Self*>(this);
    return n;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

// One completion or event handler interface, answered by a function.
template <class Interface, class... Args>
class Handler final : public Interface, public RefCounted<Handler<Interface, Args...>> {
 public:
  Handler(const IID& iid, std::function<HRESULT(Args...)> fn) : iid_(iid), fn_(std::move(fn)) {}
  virtual ~Handler() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == iid_) {
      *out = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return this->add_ref(); }
  ULONG STDMETHODCALLTYPE Release() override { return this->release(); }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_ ? fn_(args...) : S_OK; }

 private:
  IID iid_;
  std::function<HRESULT(Args...)> fn_;
};

template <class Interface, class... Args, class Fn>
ComPtr<Interface> make_handler(const IID& iid, Fn fn) {
  return adopt<Interface>(new Handler<Interface, Args...>(iid, std::function<HRESULT(Args...)>(std::move(fn))));
}

class CustomScheme final : public ICoreWebView2CustomSchemeRegistration,
                                 public RefCounted<CustomScheme> {
 public:
  explicit CustomScheme(const shell::SchemeRegistration& s)
      : name_(to_wide(s.scheme)), secure_(s.treat_as_secure), authority_(s.has_authority) {
    for (const auto& o : s.allowed_origins) origins_.push_back(to_wide(o));
  }
  virtual ~CustomScheme() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ICoreWebView2CustomSchemeRegistration) {
      *out = static_cast<ICoreWebView2CustomSchemeRegistration*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
  ULONG STDMETHODCALLTYPE Release() override { return release(); }
  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* value) override { return get_text(name_, value); }
  HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* value) override { return get_flag(secure_, value); }
  HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL value) override { return put_flag(secure_, value); }
  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
    return get_list(origins_, count, origins, [](const std::wstring& o) { return co_copy(o); });
  }
  HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32 count, LPCWSTR* origins) override {
    if (count && !origins) return E_POINTER;
    origins_.clear();
    for (UINT32 i = 0; i < count; ++i) origins_.emplace_back(origins[i] ? origins[i] : L"");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* value) override { return get_flag(authority_, value); }
  HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL value) override { return put_flag(authority_, value); }

 private:
  std::wstring name_;
  BOOL secure_, authority_;
  std::vector<std::wstring> origins_;
};

// The environment options: browser arguments, the custom schemes, and the
// runtime version the SDK was made for.
class EnvironmentOptions final : public ICoreWebView2EnvironmentOptions,
                                 public ICoreWebView2EnvironmentOptions4,
                                 public RefCounted<EnvironmentOptions> {
 public:
  explicit EnvironmentOptions(const EngineOptions& o) : arguments_(kBrowserArguments) {
    for (const auto& s : o.schemes) {
      schemes_.push_back(adopt<ICoreWebView2CustomSchemeRegistration>(new CustomScheme(s)));
    }
  }
  virtual ~EnvironmentOptions() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ICoreWebView2EnvironmentOptions) {
      *out = static_cast<ICoreWebView2EnvironmentOptions*>(this);
    } else if (riid == IID_ICoreWebView2EnvironmentOptions4) {
      *out = static_cast<ICoreWebView2EnvironmentOptions4*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    add_ref();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
  ULONG STDMETHODCALLTYPE Release() override { return release(); }

  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
    return get_text(arguments_, value);
  }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override {
    return put_text(arguments_, value);
  }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return get_text(language_, value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override { return put_text(language_, value); }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return get_text(target_, value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
    return put_text(target_, value);
  }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* value) override {
    return get_flag(sso_, value);
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL value) override {
    return put_flag(sso_, value);
  }
  HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(UINT32* count,
                                                         ICoreWebView2CustomSchemeRegistration*** list) override {
    return get_list(schemes_, count, list, [](const ComPtr<ICoreWebView2CustomSchemeRegistration>& r) {
      r->AddRef();
      return r.Get();
    });
  }
  HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(UINT32 count,
                                                         ICoreWebView2CustomSchemeRegistration** list) override {
    if (count && !list) return E_POINTER;
    schemes_.clear();
    for (UINT32 i = 0; i < count; ++i) schemes_.emplace_back(list[i]);
    return S_OK;
  }

 private:
  std::wstring arguments_, language_;
  std::wstring target_ = LUMO_WEBVIEW2_TARGET_VERSION;
  BOOL sso_ = FALSE;
  std::vector<ComPtr<ICoreWebView2CustomSchemeRegistration>> schemes_;
};

// The request's head: the core decides from it how much of the body to read
// (nothing for a refused call).
ResourceRequest read_head(ICoreWebView2WebResourceRequest* request) {
  ResourceRequest r;
  LPWSTR text = nullptr;
  if (SUCCEEDED(request->get_Uri(&text))) r.uri = take_co_string(text);
  text = nullptr;
  if (SUCCEEDED(request->get_Method(&text))) r.method = take_co_string(text);
  ComPtr<ICoreWebView2HttpRequestHeaders> headers;
  ComPtr<ICoreWebView2HttpHeadersCollectionIterator> it;
  if (SUCCEEDED(request->get_Headers(&headers)) && headers && SUCCEEDED(headers->GetIterator(&it)) && it) {
    BOOL has = FALSE;
    while (SUCCEEDED(it->get_HasCurrentHeader(&has)) && has) {
      LPWSTR name = nullptr, value = nullptr;
      if (SUCCEEDED(it->GetCurrentHeader(&name, &value))) r.headers.emplace_back(take_co_string(name), take_co_string(value));
      BOOL more = FALSE;
      if (FAILED(it->MoveNext(&more)) || !more) break;
    }
  }
  return r;
}

// The answer to one request, through its deferral, completed exactly once: a
// request whose answer never comes (the view or the engine went while its
// body was read) completes it unanswered when the last holder lets go.
class RequestAnswer {
 public:
  RequestAnswer(ComPtr<ICoreWebView2WebResourceRequestedEventArgs> args, ComPtr<ICoreWebView2Deferral> deferral,
                ComPtr<ICoreWebView2Environment> env)
      : args_(std::move(args)), deferral_(std::move(deferral)), env_(std::move(env)) {}
  ~RequestAnswer() {
    if (deferral_) deferral_->Complete();
  }
  RequestAnswer(const RequestAnswer&) = delete;
  RequestAnswer& operator=(const RequestAnswer&) = delete;

  void give(const ResourceResponse& r) {
    if (!deferral_) return;
    std::wstring headers;
    for (const auto& [name, value] : r.headers) headers += to_wide(name) + L": " + to_wide(value) + L"\r\n";
    auto body = adopt(::SHCreateMemStream(reinterpret_cast<const BYTE*>(r.body.data()), static_cast<UINT>(r.body.size())));
    ComPtr<ICoreWebView2WebResourceResponse> response;
    if (SUCCEEDED(env_->CreateWebResourceResponse(body.Get(), r.status, to_wide(r.reason).c_str(), headers.c_str(),
                                                  &response)))
      args_->put_Response(response.Get());
    std::exchange(deferral_, nullptr)->Complete();
  }

 private:
  ComPtr<ICoreWebView2WebResourceRequestedEventArgs> args_;
  ComPtr<ICoreWebView2Deferral> deferral_;
  ComPtr<ICoreWebView2Environment> env_;
};

// The most of a body read in one turn of the loop: a large admitted call (an
// image's bytes) is read over many turns, and the page's other calls are
// answered in between.
constexpr std::size_t kBodyPerTurn = std::size_t{1} << 20;

// A body being read, never past the core's limit.
struct BodyRead {
  ComPtr<IStream> content;
  ResourceRequest request;
  std::size_t limit = 0;
  bool over = false;
  // One turn's worth; true when the whole body is in (or known to be over the limit).
  bool read_turn() {
    char buf[65536];
    for (std::size_t turn = 0; turn < kBodyPerTurn;) {
      // One byte past the limit is enough to know it is over.
      const ULONG want = static_cast<ULONG>(std::min(sizeof buf, limit - request.body.size() + 1));
      ULONG n = 0;
      const HRESULT hr = content->Read(buf, want, &n);
      if (request.body.size() + n > limit) {
        over = true;
        return true;
      }
      if (n > 0) request.body.append(buf, n);
      if (FAILED(hr) || hr == S_FALSE || n == 0) return true;
      turn += n;
    }
    return false;
  }
};

// The handlers added to one object, removed again before it is let go: the
// runtime holds a handler until it is removed, and with it what it captured.
class Registrations {
 public:
  template <class Target, class Owner, class Handler>
  void add(Target* target, HRESULT (STDMETHODCALLTYPE Owner::*add)(Handler*, EventRegistrationToken*),
           HRESULT (STDMETHODCALLTYPE Owner::*remove)(EventRegistrationToken), const ComPtr<Handler>& handler) {
    EventRegistrationToken token{};
    Owner* owner = target;
    if (!owner || FAILED((owner->*add)(handler.Get(), &token))) return;
    ComPtr<Owner> held(owner);
    removers_.push_back([held, remove, token] { (held.Get()->*remove)(token); });
  }
  void remove_all() {
    auto removers = std::move(removers_);
    removers_.clear();
    for (auto& r : removers) r();
  }
  ~Registrations() { remove_all(); }

 private:
  std::vector<std::function<void()>> removers_;
};

// The child frames of one view under the ids the shell knows them by. A
// frame leaves when it is destroyed or the view closes, and its handlers
// with it (they hold the table only weakly).
struct FrameTable {
  struct Entry {
    ComPtr<ICoreWebView2Frame2> frame;
    std::shared_ptr<Registrations> handlers;
  };
  FrameId next = 1;
  std::map<FrameId, Entry> frames;
};

// A web message as the shell takes it: the sender's address from the event's
// Source (the engine's record), the message as JSON text.
void report_message(const std::atomic<bool>& alive, const ViewEvents& events, FrameId frame,
                    ICoreWebView2WebMessageReceivedEventArgs* args) {
  if (!alive || !events.web_message || !args) return;
  LPWSTR source = nullptr, json = nullptr;
  if (FAILED(args->get_Source(&source)) || !source) return;
  std::string from = take_co_string(source);
  if (FAILED(args->get_WebMessageAsJson(&json)) || !json) return;
  // Its length first: a UTF-8 text is never shorter than its UTF-16 units,
  // so a message over the limit here is over it as well; it is not converted.
  if (std::wcslen(json) > events.max_message_bytes) {
    ::CoTaskMemFree(json);
    return;
  }
  events.web_message(frame, from, take_co_string(json));
}

// The navigation events of the top view and of a child frame: the same
// arguments, told through handler interfaces of their own.
struct TopNavigations {
  using Sender = ICoreWebView2;
  using Starting = ICoreWebView2NavigationStartingEventHandler;
  using Loading = ICoreWebView2ContentLoadingEventHandler;
  using Completed = ICoreWebView2NavigationCompletedEventHandler;
  static const IID& starting() { return IID_ICoreWebView2NavigationStartingEventHandler; }
  static const IID& loading() { return IID_ICoreWebView2ContentLoadingEventHandler; }
  static const IID& completed() { return IID_ICoreWebView2NavigationCompletedEventHandler; }
};
struct FrameNavigations {
  using Sender = ICoreWebView2Frame;
  using Starting = ICoreWebView2FrameNavigationStartingEventHandler;
  using Loading = ICoreWebView2FrameContentLoadingEventHandler;
  using Completed = ICoreWebView2FrameNavigationCompletedEventHandler;
  static const IID& starting() { return IID_ICoreWebView2FrameNavigationStartingEventHandler; }
  static const IID& loading() { return IID_ICoreWebView2FrameContentLoadingEventHandler; }
  static const IID& completed() { return IID_ICoreWebView2FrameNavigationCompletedEventHandler; }
};

template <class Args>
HRESULT report_navigation(const std::atomic<bool>& alive, const std::function<void(FrameId, NavigationId)>& to,
                          FrameId frame, Args* args) {
  if (!alive || !to) return S_OK;
  UINT64 navigation = 0;
  if (args) args->get_NavigationId(&navigation);
  to(frame, navigation);
  return S_OK;
}

// Start, commit and end of each navigation of `frame`.
template <class Kind, class Target>
void watch_navigations(Target* target, Registrations& handlers, FrameId frame,
                       const std::shared_ptr<std::atomic<bool>>& alive, const std::shared_ptr<ViewEvents>& events) {
  using Sender = typename Kind::Sender;
  handlers.add(target, &Target::add_NavigationStarting, &Target::remove_NavigationStarting,
      make_handler<typename Kind::Starting, Sender*, ICoreWebView2NavigationStartingEventArgs*>(
          Kind::starting(),
          [alive, events, frame](Sender*, ICoreWebView2NavigationStartingEventArgs* args) {
            if (*alive && args && events->navigation_allowed) {
              LPWSTR uri = nullptr;
              const std::string address = SUCCEEDED(args->get_Uri(&uri)) ? take_co_string(uri) : std::string();
              BOOL user = FALSE;
              if (FAILED(args->get_IsUserInitiated(&user))) user = FALSE;
              if (!events->navigation_allowed({frame, address, user != FALSE, {}, {}})) {
                args->put_Cancel(TRUE);
                return S_OK;
              }
            }
            return report_navigation(*alive, events->navigation_starting, frame, args);
          }));
  handlers.add(target, &Target::add_ContentLoading, &Target::remove_ContentLoading,
      make_handler<typename Kind::Loading, Sender*, ICoreWebView2ContentLoadingEventArgs*>(
          Kind::loading(),
          [alive, events, frame](Sender*, ICoreWebView2ContentLoadingEventArgs* args) {
            return report_navigation(*alive, events->document_committed, frame, args);
          }));
  handlers.add(target, &Target::add_NavigationCompleted, &Target::remove_NavigationCompleted,
      make_handler<typename Kind::Completed, Sender*, ICoreWebView2NavigationCompletedEventArgs*>(
          Kind::completed(),
          [alive, events, frame](Sender*, ICoreWebView2NavigationCompletedEventArgs* args) {
            return report_navigation(*alive, events->navigation_completed, frame, args);
          }));
}

// Takes a child frame into the table and reports its documents and messages
// under a new id. Its own children come the same way where the runtime tells
// of them (ICoreWebView2Frame7); an older runtime leaves them untracked.
void adopt_frame(ICoreWebView2Frame* frame, const std::shared_ptr<std::atomic<bool>>& alive,
                 const std::shared_ptr<ViewEvents>& events, const std::weak_ptr<FrameTable>& weak) {
  const auto table = weak.lock();
  if (!*alive || !table || !frame) return;
  ComPtr<ICoreWebView2Frame2> frame2;
  if (FAILED(frame->QueryInterface(IID_ICoreWebView2Frame2, reinterpret_cast<void**>(frame2.GetAddressOf()))))
    return;  // without its own messages and navigations a frame gets no channel
  const FrameId id = table->next++;
  auto handlers = std::make_shared<Registrations>();
  table->frames[id] = {frame2, handlers};
  if (events->frame_created) events->frame_created(id);
  watch_navigations<FrameNavigations>(frame2.Get(), *handlers, id, alive, events);
  handlers->add(frame2.Get(), &ICoreWebView2Frame2::add_WebMessageReceived,
                &ICoreWebView2Frame2::remove_WebMessageReceived,
                make_handler<ICoreWebView2FrameWebMessageReceivedEventHandler, ICoreWebView2Frame*,
                             ICoreWebView2WebMessageReceivedEventArgs*>(
                    IID_ICoreWebView2FrameWebMessageReceivedEventHandler,
                    [alive, events, id](ICoreWebView2Frame*, ICoreWebView2WebMessageReceivedEventArgs* message) {
                      report_message(*alive, *events, id, message);
                      return S_OK;
                    }));
  // A destroyed frame lets go of its handlers, this one included.
  handlers->add(frame, &ICoreWebView2Frame::add_Destroyed, &ICoreWebView2Frame::remove_Destroyed,
                make_handler<ICoreWebView2FrameDestroyedEventHandler, ICoreWebView2Frame*, IUnknown*>(
                    IID_ICoreWebView2FrameDestroyedEventHandler,
                    [alive, events, weak, id](ICoreWebView2Frame*, IUnknown*) {
                      if (const auto table = weak.lock()) {
                        const auto it = table->frames.find(id);
                        if (it != table->frames.end()) {
                          const auto gone = it->second.handlers;
                          table->frames.erase(it);
                          gone->remove_all();
                        }
                      }
                      if (*alive && events->frame_destroyed) events->frame_destroyed(id);
                      return S_OK;
                    }));
  ComPtr<ICoreWebView2Frame7> frame7;
  if (SUCCEEDED(frame->QueryInterface(IID_ICoreWebView2Frame7, reinterpret_cast<void**>(frame7.GetAddressOf()))))
    handlers->add(frame7.Get(), &ICoreWebView2Frame7::add_FrameCreated, &ICoreWebView2Frame7::remove_FrameCreated,
                  make_handler<ICoreWebView2FrameChildFrameCreatedEventHandler, ICoreWebView2Frame*,
                               ICoreWebView2FrameCreatedEventArgs*>(
                      IID_ICoreWebView2FrameChildFrameCreatedEventHandler,
                      [alive, events, weak](ICoreWebView2Frame*, ICoreWebView2FrameCreatedEventArgs* args) {
                        ComPtr<ICoreWebView2Frame> child;
                        if (args && SUCCEEDED(args->get_Frame(&child))) adopt_frame(child.Get(), alive, events, weak);
                        return S_OK;
                      }));
}

void track_frames(ICoreWebView2* webview, Registrations& handlers, std::shared_ptr<std::atomic<bool>> alive,
                  std::shared_ptr<ViewEvents> events, std::weak_ptr<FrameTable> weak) {
  ComPtr<ICoreWebView2_4> webview4;
  if (FAILED(webview->QueryInterface(IID_ICoreWebView2_4, reinterpret_cast<void**>(webview4.GetAddressOf()))))
    return;  // an older runtime: the top document alone has a channel
  handlers.add(webview4.Get(), &ICoreWebView2_4::add_FrameCreated, &ICoreWebView2_4::remove_FrameCreated,
               make_handler<ICoreWebView2FrameCreatedEventHandler, ICoreWebView2*, ICoreWebView2FrameCreatedEventArgs*>(
                   IID_ICoreWebView2FrameCreatedEventHandler,
                   [alive, events, weak](ICoreWebView2*, ICoreWebView2FrameCreatedEventArgs* args) {
                     ComPtr<ICoreWebView2Frame> frame;
                     if (args && SUCCEEDED(args->get_Frame(&frame))) adopt_frame(frame.Get(), alive, events, weak);
                     return S_OK;
                   }));
}

class Webview2View final : public EngineView {
 public:
  Webview2View(HWND parent, ComPtr<ICoreWebView2Controller> controller, ComPtr<ICoreWebView2> webview,
               std::shared_ptr<std::atomic<bool>> alive, std::shared_ptr<FrameTable> frames,
               std::shared_ptr<Registrations> handlers)
      : parent_(parent),
        controller_(std::move(controller)),
        webview_(std::move(webview)),
        alive_(std::move(alive)),
        frames_(std::move(frames)),
        handlers_(std::move(handlers)) {
    watching_ = ::SetWindowSubclass(parent_, &Webview2View::parent_proc, reinterpret_cast<UINT_PTR>(this),
                                    reinterpret_cast<DWORD_PTR>(this)) != FALSE;
  }
  ~Webview2View() override { close(); }

  void navigate(const std::string& url) override {
    if (webview_) webview_->Navigate(to_wide(url).c_str());
  }
  bool post_web_message(FrameId frame, const std::string& json) override {
    const std::wstring text = to_wide(json);
    if (frame == kTopFrame) return webview_ && SUCCEEDED(webview_->PostWebMessageAsJson(text.c_str()));
    const auto it = frames_->frames.find(frame);
    return it != frames_->frames.end() && SUCCEEDED(it->second.frame->PostWebMessageAsJson(text.c_str()));
  }
  void set_bounds(const Bounds& client) override {
    if (controller_)
      controller_->put_Bounds(RECT{client.x, client.y, client.x + client.width, client.y + client.height});
  }
  void toggle_devtools() override {
    if (!webview_) return;
    // Release builds turn them off for the user; the granted call still opens them.
    ComPtr<ICoreWebView2Settings> settings;
    if (SUCCEEDED(webview_->get_Settings(&settings)) && settings) settings->put_AreDevToolsEnabled(TRUE);
    webview_->OpenDevToolsWindow();
  }
  void reload() override {
    if (webview_) webview_->Reload();
  }
  void focus() override {
    if (controller_ && !::IsIconic(parent_)) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }
  void close() override {
    if (!controller_) return;
    *alive_ = false;
    if (watching_) ::RemoveWindowSubclass(parent_, &Webview2View::parent_proc, reinterpret_cast<UINT_PTR>(this));
    watching_ = false;
    auto frames = std::move(frames_->frames);
    frames_->frames.clear();
    for (auto& [id, entry] : frames) entry.handlers->remove_all();
    handlers_->remove_all();
    // Closing destroys the view's window, and the focus it held falls back to
    // the window, which asks this view for it again: it is gone by then.
    const auto controller = std::move(controller_);
    controller_.Reset();
    webview_.Reset();
    controller->Close();
  }

 private:
  // What the window does that the view must follow: a minimised window's
  // view is hidden (it throttles, and keeps its size, so the page does not
  // lay out for 0 x 0), and a moved window's popups and accessibility
  // positions follow it.
  static LRESULT CALLBACK parent_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR data) {
    auto* self = reinterpret_cast<Webview2View*>(data);
    if (self->controller_) {
      switch (msg) {
        case WM_SIZE:
          // The view keeps the bounds it had (the host reports no 0 x 0).
          if (wp == SIZE_MINIMIZED) self->controller_->put_IsVisible(FALSE);
          else if (wp == SIZE_RESTORED || wp == SIZE_MAXIMIZED) self->controller_->put_IsVisible(TRUE);
          break;
        case WM_MOVE:
        case WM_MOVING:
          self->controller_->NotifyParentWindowPositionChanged();
          break;
        default:
          break;
      }
    }
    return ::DefSubclassProc(hwnd, msg, wp, lp);
  }

  HWND parent_;
  bool watching_ = false;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> webview_;
  std::shared_ptr<std::atomic<bool>> alive_;
  std::shared_ptr<FrameTable> frames_;
  std::shared_ptr<Registrations> handlers_;
};

ProcessFailure failure_kind(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED: return ProcessFailure::Browser;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED: return ProcessFailure::Renderer;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE: return ProcessFailure::RendererUnresponsive;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED: return ProcessFailure::FrameRenderer;
    default: return ProcessFailure::Other;
  }
}

// The editing entries of the browser's menu, kept where its other entries are
// off: a text field still offers cut, copy, paste, select all and the
// spelling suggestions on a right click.
bool editing_item(const std::wstring& name) {
  static const wchar_t* const kept[] = {L"cut", L"copy", L"paste", L"pasteAndMatchStyle", L"selectAll"};
  for (const wchar_t* k : kept)
    if (name == k) return true;
  std::wstring lower = name;
  for (auto& c : lower) c = static_cast<wchar_t>(::towlower(c));
  return lower.find(L"spell") != std::wstring::npos;
}

// Leaves the menu with the editing entries only, and no separator at either
// end or twice in a row.
HRESULT filter_context_menu(ICoreWebView2ContextMenuRequestedEventArgs* args) {
  ComPtr<ICoreWebView2ContextMenuItemCollection> items;
  if (!args || FAILED(args->get_MenuItems(&items)) || !items) return S_OK;
  UINT32 count = 0;
  if (FAILED(items->get_Count(&count))) return S_OK;
  bool last_separator = true;  // nothing kept yet: a separator here would lead the menu
  for (UINT32 i = 0; i < count;) {
    ComPtr<ICoreWebView2ContextMenuItem> item;
    LPWSTR name = nullptr;
    COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind = COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND;
    if (FAILED(items->GetValueAtIndex(i, &item)) || !item) break;
    item->get_Kind(&kind);
    std::wstring n;
    if (SUCCEEDED(item->get_Name(&name)) && name) {
      n = name;
      ::CoTaskMemFree(name);
    }
    const bool separator = kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR;
    const bool keep = separator ? !last_separator : editing_item(n);
    if (keep) {
      last_separator = separator;
      ++i;
    } else if (SUCCEEDED(items->RemoveValueAtIndex(i))) {
      --count;
    } else {
      ++i;
    }
  }
  if (last_separator && count > 0) items->RemoveValueAtIndex(count - 1);
  return S_OK;
}

// Returns whether the menu is to be filtered by a handler (the menu stays on
// for its editing entries where the runtime lets them be picked out).
bool apply_features(ICoreWebView2* webview, const BrowserFeatures& f) {
  ComPtr<ICoreWebView2Settings> settings;
  if (FAILED(webview->get_Settings(&settings)) || !settings) return false;
  ComPtr<ICoreWebView2_11> webview11;
  const bool filter = !f.context_menus && SUCCEEDED(webview->QueryInterface(
                                               IID_ICoreWebView2_11, reinterpret_cast<void**>(webview11.GetAddressOf())));
  settings->put_IsWebMessageEnabled(TRUE);
  settings->put_AreDevToolsEnabled(f.devtools);
  settings->put_AreDefaultContextMenusEnabled(f.context_menus || filter);
  settings->put_IsStatusBarEnabled(f.status_bar);
  settings->put_IsZoomControlEnabled(f.zoom);
  ComPtr<ICoreWebView2Settings3> settings3;
  if (SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings3, reinterpret_cast<void**>(settings3.GetAddressOf()))))
    settings3->put_AreBrowserAcceleratorKeysEnabled(f.accelerator_keys);
  ComPtr<ICoreWebView2Settings5> settings5;
  if (SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings5, reinterpret_cast<void**>(settings5.GetAddressOf()))))
    settings5->put_IsPinchZoomEnabled(f.zoom);
  return filter;
}

// Requests of out-of-process (cross-site) frames reach the handler only
// through the filter with request source kinds, where the runtime has it.
// Returns whether that filter was taken.
bool add_filter(ICoreWebView2* webview, const std::string& filter) {
  const std::wstring uri = to_wide(filter);
  ComPtr<ICoreWebView2_22> webview22;
  if (SUCCEEDED(webview->QueryInterface(IID_ICoreWebView2_22, reinterpret_cast<void**>(webview22.GetAddressOf()))) &&
      SUCCEEDED(webview22->AddWebResourceRequestedFilterWithRequestSourceKinds(
          uri.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL)))
    return true;
  webview->AddWebResourceRequestedFilter(uri.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  return false;
}

// One line per view for whoever reads the run log (a report from a user's
// machine, the smoke program): which runtime, which browser process, and
// whether frames' requests reach the filters.
void log_view(ICoreWebView2Environment* env, ICoreWebView2* webview, bool source_kinds) {
  std::string version = "unknown";
  LPWSTR text = nullptr;
  if (env && SUCCEEDED(env->get_BrowserVersionString(&text)) && text) version = from_wide(text);
  if (text) ::CoTaskMemFree(text);
  UINT32 pid = 0;
  if (FAILED(webview->get_BrowserProcessId(&pid))) pid = 0;
  platform::log_line("orkano-lumo: WebView2 runtime " + version + ", browser process " + std::to_string(pid) +
           (source_kinds ? ", request filters with source kinds" : ", request filters without source kinds"));
}

constexpr wchar_t kEngineClass[] = L"OrkanoLumoWebView2";
constexpr UINT kRunLater = WM_APP + 1;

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
    later_.clear();
    for (const auto& [pid, process] : browsers_) ::CloseHandle(process);
    if (window_) {
      ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
      ::DestroyWindow(window_);
    }
    if (loader_) ::FreeLibrary(loader_);
  }

  std::optional<EngineError> start(const EngineOptions& options) override {
    // WebView2 needs a single-threaded apartment on the UI thread.
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const auto exe = own_executable();
    const std::filesystem::path dll =
        (exe ? exe->parent_path() : std::filesystem::path()) / L"WebView2Loader.dll";
    loader_ = ::LoadLibraryW(dll.wstring().c_str());
    if (!loader_)
      return EngineError{EngineFailure::RuntimeMissing, "WebView2Loader.dll cannot be loaded: " +
                                                            system_error_text(::GetLastError())};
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
    make_window();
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
      const auto wait = static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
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

  // Work that must not run inside one of the runtime's handlers (a view
  // that failed may end in a message box) runs from the loop instead.
  void make_window() {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &Webview2Engine::window_proc;
    wc.hInstance = instance;
    wc.lpszClassName = kEngineClass;
    ::RegisterClassExW(&wc);
    window_ = ::CreateWindowExW(0, kEngineClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<Webview2Engine*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self && msg == kRunLater) {
      auto later = std::move(self->later_);
      self->later_.clear();
      for (auto& fn : later) fn();
      return 0;
    }
    return ::DefWindowProcW(hwnd, msg, wp, lp);
  }
  void later(std::function<void()> fn) {
    later_.push_back(std::move(fn));
    ::PostMessageW(window_, kRunLater, 0, 0);
  }
  // Reads a turn's worth of `read`, and the rest from later turns of the
  // loop; the request goes to the core once its body is in. A view that went
  // meanwhile gets nothing more (its answer completes the deferral unanswered).
  void read_body(std::shared_ptr<BodyRead> read, std::shared_ptr<std::atomic<bool>> alive, std::shared_ptr<ViewEvents> events,
                 Respond respond) {
    if (!*alive) return;
    if (!read->read_turn()) {
      later([this, read, alive, events, respond = std::move(respond)]() mutable {
        read_body(std::move(read), std::move(alive), std::move(events), std::move(respond));
      });
      return;
    }
    ResourceRequest r = std::move(read->request);
    read->content.Reset();
    if (read->over) {
      r.body.clear();
      r.body.shrink_to_fit();
      r.body_over = true;
    }
    if (events->resource_requested) events->resource_requested(std::move(r), respond, OpenStream{});
  }

  void finish(ViewDone done, std::unique_ptr<EngineView> view, std::optional<EngineError> error) {
    auto shared = std::make_shared<std::unique_ptr<EngineView>>(std::move(view));
    later([done = std::move(done), shared, error] { done(std::move(*shared), error); });
  }

  std::optional<EngineError> begin_environment() {
    environment_done_ = false;
    restart_on_exit_ = false;
    environment_error_.reset();
    auto record = std::make_shared<EnvironmentRecord>();
    current_ = record;
    auto env_options =
        adopt<ICoreWebView2EnvironmentOptions>(static_cast<ICoreWebView2EnvironmentOptions*>(new EnvironmentOptions(options_)));
    std::weak_ptr<EnvironmentRecord> weak = record;
    auto handler = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                ICoreWebView2Environment*>(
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
            environment_error_ = EngineError{hr == kNoRuntime ? EngineFailure::RuntimeMissing : EngineFailure::Other,
                                             "the WebView2 environment failed: " + hresult_text(hr)};
          }
          auto waiting = std::move(waiting_);
          waiting_.clear();
          for (auto& w : waiting) create_controller(std::move(w));
          return S_OK;
        });
    const HRESULT hr =
        create_(nullptr, options_.user_data_folder.wstring().c_str(), env_options.Get(), handler.Get());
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
                                later([this] { restart_environment(); });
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
      controller2->put_DefaultBackgroundColor({255, p.settings.background[0], p.settings.background[1],
                                               p.settings.background[2]});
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
    watch_navigations<TopNavigations>(webview.Get(), *handlers, kTopFrame, alive, events);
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
    handlers->add(webview.Get(), &ICoreWebView2::add_ProcessFailed, &ICoreWebView2::remove_ProcessFailed,
                  make_handler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
                               ICoreWebView2ProcessFailedEventArgs*>(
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
    handlers->add(
        webview.Get(), &ICoreWebView2::add_WebResourceRequested, &ICoreWebView2::remove_WebResourceRequested,
        make_handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                     ICoreWebView2WebResourceRequestedEventArgs*>(
            IID_ICoreWebView2WebResourceRequestedEventHandler,
            [this, alive, events, env](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
              if (!*alive || !events->resource_requested || !args) return S_OK;
              ComPtr<ICoreWebView2WebResourceRequest> request;
              if (FAILED(args->get_Request(&request)) || !request) return S_OK;
              ComPtr<ICoreWebView2Deferral> deferral;
              if (FAILED(args->GetDeferral(&deferral)) || !deferral) return S_OK;
              auto answer = std::make_shared<RequestAnswer>(ComPtr<ICoreWebView2WebResourceRequestedEventArgs>(args),
                                                            std::move(deferral), env);
              Respond respond = [answer](ResourceResponse r) { answer->give(r); };
              ResourceRequest head = read_head(request.Get());
              BodyAdmission admission;
              if (events->admit_request) admission = events->admit_request(head);
              head.ticket = std::move(admission.ticket);
              ComPtr<IStream> content;
              if (FAILED(request->get_Content(&content)) || !content) {
                events->resource_requested(std::move(head), respond, OpenStream{});
                return S_OK;
              }
              STATSTG stat{};
              if (admission.limit == 0 ||
                  (SUCCEEDED(content->Stat(&stat, STATFLAG_NONAME)) && stat.cbSize.QuadPart > admission.limit)) {
                head.body_over = true;
                events->resource_requested(std::move(head), respond, OpenStream{});
                return S_OK;
              }
              auto read = std::make_shared<BodyRead>();
              read->content = std::move(content);
              read->request = std::move(head);
              read->limit = admission.limit;
              read_body(read, alive, events, std::move(respond));
              return S_OK;
            }));
    // Keys typed in the page go to the browser process, not to this loop:
    // the window's menu accelerators are offered them here.
    handlers->add(controller, &ICoreWebView2Controller::add_AcceleratorKeyPressed,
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
                        if (kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN &&
                            kind != COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN)
                          return S_OK;
                        const auto down = [](int vk) { return (::GetKeyState(vk) & 0x8000) != 0; };
                        if (events->key_pressed(KeyPress{key, down(VK_CONTROL), down(VK_SHIFT), down(VK_MENU)}))
                          args->put_Handled(TRUE);
                        return S_OK;
                      }));
    // A window made minimised shows its view only once restored.
    controller->put_IsVisible(::IsIconic(p.window) ? FALSE : TRUE);
    return std::make_unique<Webview2View>(p.window, ComPtr<ICoreWebView2Controller>(controller), std::move(webview),
                                          alive, std::move(frames), std::move(handlers));
  }

  HMODULE loader_ = nullptr;
  HWND window_ = nullptr;
  std::vector<std::function<void()>> later_;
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

std::unique_ptr<shell::Engine> make_webview2_engine() { return std::make_unique<Webview2Engine>(); }

}  // namespace lumo::platform::windows
