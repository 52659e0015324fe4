// The WebView2 runtime double: the two loader exports the product uses and
// COM objects on the SDK's own interfaces, playing the documented contract
// and recording where the adapter breaks it:
// - every call comes on the thread that made the environment;
// - the runtime's completions and events come later, from the loop, never
//   inside the adapter's own call;
// - no handler of the adapter's runs a nested loop or a modal window (a probe
//   message posted before each handler must not be dispatched while it runs);
// - each deferral is completed exactly once;
// - references: the double owns its objects until reset, so a release below
//   zero is seen instead of freeing anything, and one still held at the end
//   is a leak; every handler must be removed by then.
// A whole program run against the double (the smoke program's run of the
// product) can have it play more; see "a program's run" below.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shlwapi.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control.hpp"
#include "webview2_stubs.hpp"

namespace lumo::wv2double {
namespace {

// Turns UTF-16 text into UTF-8. The length -1 makes the first call count the terminator too, so
// L"ab" gives n = 3 and a string of 2; the second call then writes its final zero onto the
// string's own terminator. Null gives an empty string, and empty text (n = 1) skips the second
// call.
std::string narrow(const wchar_t* s) {
  if (!s) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  return out;
}
// The reverse of `narrow`, with the same counting: the size that comes back includes the
// terminator, which the string does not count among its characters.
std::wstring widen(const std::string& s) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring out(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) ::MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, out.data(), n);
  return out;
}
// Text for an out parameter of a COM call. It lives in CoTaskMemAlloc memory because the receiver
// frees it with CoTaskMemFree; the copy takes size + 1 characters so the terminator goes along.
LPWSTR co_string(const std::string& s) {
  const std::wstring w = widen(s);
  auto* out = static_cast<LPWSTR>(::CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
  std::copy(w.c_str(), w.c_str() + w.size() + 1, out);
  return out;
}

// Declared ahead of the objects because their reference counting and thread checks report to the
// one runtime, while the runtime's own members need the objects' types.
class Runtime;
Runtime& rt();

// What every object of the double shares: its name for the reports, its
// count of references handed out, and whether the run may still use it.
class ObjectBase {
 public:
  // Virtual, because the runtime holds its objects through this base and destroys them that way in
  // `reset`; `dynamic_cast` there relies on it as well.
  virtual ~ObjectBase() = default;
  std::string name;
  // Counts only the references given out to the adapter. A new object starts at 0 and stays alive
  // regardless, since the runtime owns it; whoever hands a pointer out must call AddRef first.
  long refs = 0;
};

// An object on one chain of the SDK's interfaces (a stub base from the
// header), answering QueryInterface for the IIDs `accepts` lists.
template <class Stub>
class Object : public Stub, public ObjectBase {
 public:
  // These three are defined below `Runtime`, because they call into it. All of them check the
  // calling thread.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  // The interface versions this object admits to. Leaving an IID out is how a lower level in
  // `Config` is played: the C++ object still implements the methods, but QueryInterface says
  // E_NOINTERFACE. IID_IUnknown need not be listed.
  std::vector<IID> accepts;
};

// One registration. The token is what the adapter passes back to remove it, and the reference
// taken in `Event::add` is given back by `remove` or `clear`.
struct Handler {
  IUnknown* handler = nullptr;  // held (AddRef) while registered
  std::int64_t token = 0;
};

// Handlers registered for one event of one object.
class Event {
 public:
  // `what` names the interface method for the reports, so a violation tells which call of the
  // adapter's caused it.
  HRESULT add(IUnknown* handler, EventRegistrationToken* token, const char* what);
  HRESULT remove(EventRegistrationToken token, const char* what);
  // `H` is the handler interface the stored IUnknown is cast back to. Nothing checks it at run
  // time, so it must be the interface that the matching add_ method took.
  template <class H, class... A>
  void raise(const char* what, A... args);
  void clear();
  std::vector<Handler> handlers;
};

struct Frame;
struct View;

// The one object behind both the loader exports and the test's `Control`. Scripting calls put a
// step in the message queue and return; the steps run from the window procedure, raise the
// adapter's handlers and write the outcomes into the maps below. `mutex_` guards the violations,
// the timers and the count of waiting steps; the model itself is used without it and belongs to
// the environment's thread.
class Runtime final : public Control {
 public:
  // ---- the rules -------------------------------------------------------------
  void violation(std::string text) {
    // Takes `mutex_`, which is not recursive, so no caller may hold that lock. The text is kept
    // until the next `reset`.
    std::lock_guard lock(mutex_);
    violations_.push_back(std::move(text));
  }
  void on_thread(const char* what) {
    // With no environment yet `thread_` is 0 and nothing is checked. A call on the wrong thread is
    // recorded but not refused: the method that asked goes on.
    if (thread_ && ::GetCurrentThreadId() != thread_)
      violation(std::string(what) + " was called on another thread than the environment's");
  }
  template <class T, class... A>
  T* make(const std::string& name, A&&... args) {
    // Makes an object the runtime keeps until `reset`. The raw pointer therefore stays valid
    // through a whole run whatever the adapter releases, which is why steps and arguments can hold
    // plain pointers. The caller still has to fill in `accepts`.
    auto object = std::make_unique<T>(std::forward<A>(args)...);
    T* raw = object.get();
    raw->name = name;
    objects_.push_back(std::move(object));
    return raw;
  }
  // Runs one of the adapter's handlers, watching for a nested loop.
  void invoke(const char* what, const std::function<void()>& fn) {
    // The probe is posted while `depth_` is above 0. If the handler returns normally the depth is
    // back to 0 before the loop dispatches the probe, and nothing happens; if the handler runs a
    // loop of its own, `window_proc` sees the probe at depth 1 and records a violation.
    ++depth_;
    // Keeps the pointer, not a copy, so `what` must outlive the handler's run; the callers here
    // pass string literals.
    running_ = what;
    ::PostMessageW(window_, kProbe, 0, 0);
    fn();
    --depth_;
  }
  // Any thread: runs `fn` later from the environment thread's loop.
  void later(std::function<void()> fn, UINT delay_ms = 0) {
    {
      // Counted before the message is posted, so that `idle` cannot answer true between the
      // posting and the step's run.
      std::lock_guard lock(mutex_);
      ++waiting_;
    }
    // A window message carries only plain numbers, so the function travels as a heap pointer. From
    // here the message or the timer entry owns it, and `run` deletes it.
    auto* boxed = new std::function<void()>(std::move(fn));
    if (delay_ms == 0) {
      ::PostMessageW(window_, kRun, 0, reinterpret_cast<LPARAM>(boxed));
    } else {
      // A delayed step waits in `timers_` under its timer's id. It counts as waiting like a posted
      // one, so `idle` stays false until it has run.
      std::lock_guard lock(mutex_);
      timers_[++next_timer_] = boxed;
      ::SetTimer(window_, next_timer_, delay_ms, nullptr);
    }
  }

  // ---- loader ----------------------------------------------------------------
  HRESULT create_environment(PCWSTR folder, ICoreWebView2EnvironmentOptions* options,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done);

  // ---- Control ----------------------------------------------------------------
  void reset(const Config& config) override;
  // The value is read when a queued controller creation runs, not when the adapter asked for it,
  // so this also reaches creations that are still waiting.
  void fail_controllers(HRESULT error) override { config.controller_error = error; }
  std::vector<std::string> violations() override {
    std::lock_guard lock(mutex_);
    return violations_;
  }
  std::vector<std::string> finish() override;
  // A step that is running still counts, because `run` lowers the number after it. A chain of
  // steps that queue one another therefore does not look idle between two links.
  bool idle() override {
    std::lock_guard lock(mutex_);
    return waiting_ == 0;
  }
  std::size_t view_count() override { return views_.size(); }
  // Returns a copy, so a test may keep it and compare it with a later one.
  ViewState view(std::size_t index) override;
  int environments_made() override { return environments_; }
  int browser_exits_raised() override { return browser_exits_; }
  Step navigate(std::size_t view, std::uint64_t frame, const std::string& uri, bool user) override;
  std::uint64_t add_frame(std::size_t view, std::uint64_t parent, const std::string& uri) override;
  void remove_frame(std::size_t view, std::uint64_t frame) override;
  Step request(std::size_t view, std::uint64_t frame, const Request& request) override;
  void post_message(std::size_t view, std::uint64_t frame, const std::string& json) override;
  void new_window(std::size_t view, const std::string& uri, bool user) override;
  Step key(std::size_t view, UINT virtual_key) override;
  Step context_menu(std::size_t view, const std::vector<std::string>& items) override;
  void process_failed(std::size_t view, COREWEBVIEW2_PROCESS_FAILED_KIND kind) override;
  void browser_crash() override;
  bool navigation_cancelled(Step step) override { return cancelled_.count(step) > 0; }
  std::string frame_source(std::size_t view, std::uint64_t frame) override;
  // An unknown step, or one that has not run yet, gives a default `Answer` with `filtered` and
  // `answered` both false. A test has to wait for the step before it reads anything into that.
  Answer answer(Step step) override { return answers_[step]; }
  bool key_handled(Step step) override { return keys_handled_.count(step) > 0; }
  // Empty both for a step that has not run and for a menu that was suppressed or handled by the
  // adapter.
  std::vector<std::string> menu_left(Step step) override { return menus_[step]; }
  std::vector<std::pair<std::string, bool>> new_windows() override { return new_windows_; }
  bool in_handler() override { return depth_ > 0; }

  // ---- a program's run ------------------------------------------------------------
  // Set when LUMO_WV2_DOUBLE_PAGE names a report address as the first
  // environment is made; never by the tests that script the double.
  bool playing = false;
  // The report address without a trailing path; the played page appends "/opened?..." and the
  // reports go to "/post" on it.
  std::string page_base;
  struct StandIn {
    HANDLE process = nullptr;
    DWORD pid = 0;
    // Set before the double ends the process, or once an end has been told. It keeps
    // `stand_in_ended` from reporting the same end as a failure.
    bool expected = false;  // ended by the double itself
  };
  // Keyed by a number that starts at 1, so 0 in `View::renderer` or `Environment::browser` means
  // no process, and lookups with it find nothing.
  std::map<int, StandIn> stand_ins;
  // Not set back by `reset`. An end message that arrives late from the last run then carries a
  // number that no process of the new run has.
  int next_stand_in = 0;
  HANDLE job = nullptr;

  // ---- the model the objects share ----------------------------------------------
  Config config;
  // In the order of creation, across environments. The index is what the test's calls name a view
  // by, so closed views stay in the list until `reset`.
  std::vector<View*> views_;
  std::uint64_t next_navigation = 0;
  // One counter for the test's scripted steps and for the navigations the adapter starts, so the
  // outcome maps never mix the two. It keeps counting across `reset`.
  Step next_step = 0;
  std::map<Step, Answer> answers_;
  std::set<Step> cancelled_;
  std::set<Step> keys_handled_;
  std::map<Step, std::vector<std::string>> menus_;
  std::vector<std::pair<std::string, bool>> new_windows_;
  std::vector<struct Environment*> environments_list;
  std::vector<struct Deferral*> deferrals;
  // Points into the objects that `objects_` owns, so the handlers must be cleared through it
  // before those objects are destroyed.
  std::vector<Event*> events;  // every event of every object, for the end
  int environments_ = 0;
  int browser_exits_ = 0;
  // Starts at 1 because 0 names the top document.
  std::uint64_t next_frame = 1;

  Frame* frame_of(std::size_t view, std::uint64_t frame);
  // `step` is the key under which the outcome is stored: a cancellation in `cancelled_`, the
  // document's answer in `answers_`.
  void play_navigation(View* v, Frame* f, const std::string& uri, bool user, Step step);
  // `then` runs once the request has been dealt with, also when no handler was asked. With a
  // deferral that is not before its completion.
  void serve(View* v, Frame* f, const Request& r, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context, Step step,
             std::function<void()> then);
  void view_closed(View* v);

  // Private messages of the double's own window: kRun carries a boxed step in its LPARAM, kProbe
  // watches for nested loops, and kStandInEnded carries the number of a process that ended.
  static constexpr UINT kRun = WM_APP + 1;
  static constexpr UINT kProbe = WM_APP + 2;
  static constexpr UINT kStandInEnded = WM_APP + 3;
  HWND window_ = nullptr;

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  void run(std::function<void()>* fn) {
    (*fn)();
    // The lock is taken after the step, since the step itself may call `later` or `violation`,
    // which take it too. Lowering the count last means that a step which queues one more goes from
    // 1 to 2 and back to 1, not through 0.
    delete fn;
    std::lock_guard lock(mutex_);
    --waiting_;
  }

  std::mutex mutex_;
  std::vector<std::string> violations_;
  std::vector<std::unique_ptr<ObjectBase>> objects_;
  // By the timer id that WM_TIMER brings back. An id missing here belongs to a step that was
  // dropped, and its message is ignored.
  std::map<UINT_PTR, std::function<void()>*> timers_;
  UINT_PTR next_timer_ = 0;
  int waiting_ = 0;
  // 0 until the first environment of a run is made; that call decides which thread the rules are
  // checked against.
  DWORD thread_ = 0;
  int depth_ = 0;
  const char* running_ = "";
};

// Made on first use, so the loader exports and the test's export reach the same object whichever
// of them is called first.
Runtime& rt() {
  static Runtime runtime;
  return runtime;
}

template <class Stub>
HRESULT Object<Stub>::QueryInterface(REFIID riid, void** out) {
  rt().on_thread("QueryInterface");
  if (!out) return E_POINTER;
  *out = nullptr;
  // IUnknown is answered for every object. The other IIDs must match `accepts` exactly, so asking
  // for version 4 fails when only 1 to 3 are listed.
  bool ok = riid == IID_IUnknown;
  for (const IID& iid : accepts) ok = ok || iid == riid;
  if (!ok) return E_NOINTERFACE;
  *out = static_cast<Stub*>(this);
  // The reference belongs to the caller. Because the interfaces form one chain of single
  // inheritance, the same pointer serves for every IID that is accepted.
  AddRef();
  return S_OK;
}
template <class Stub>
ULONG Object<Stub>::AddRef() {
  rt().on_thread("AddRef");
  return static_cast<ULONG>(++refs);
}
template <class Stub>
ULONG Object<Stub>::Release() {
  rt().on_thread("Release");
  // The count stops at 0 instead of going negative, and the object is not destroyed at 0 either.
  // One release too many is therefore reported by name, and the pointer remains usable until
  // `reset`.
  if (refs <= 0) {
    rt().violation(name + " was released once more than it was referenced");
    return 0;
  }
  return static_cast<ULONG>(--refs);
}

HRESULT Event::add(IUnknown* handler, EventRegistrationToken* token, const char* what) {
  rt().on_thread(what);
  if (!handler || !token) return E_POINTER;
  // One counter for all events of all objects. A token handed to the wrong event's remove method
  // finds nothing there and is reported, instead of hitting a handler with the same number by
  // chance.
  static std::int64_t next = 0;
  handler->AddRef();
  handlers.push_back({handler, ++next});
  token->value = next;
  return S_OK;
}
HRESULT Event::remove(EventRegistrationToken token, const char* what) {
  rt().on_thread(what);
  for (auto it = handlers.begin(); it != handlers.end(); ++it) {
    if (it->token == token.value) {
      // The entry is erased before the release, because that release may destroy the handler and
      // run the adapter's code, which could come back to this event.
      IUnknown* h = it->handler;
      handlers.erase(it);
      h->Release();
      return S_OK;
    }
  }
  rt().violation(std::string(what) + " with a token that is not registered");
  return S_OK;  // the runtime ignores an unknown token
}
template <class H, class... A>
void Event::raise(const char* what, A... args) {
  // Iterating over `handlers` itself would break when a handler adds or removes one during the
  // call. A handler added meanwhile is not called for this raise.
  const auto copy = handlers;  // a handler may remove itself
  for (const auto& h : copy) {
    // This extra reference keeps the handler alive to the end of its own Invoke even if it
    // unregisters itself there and so gives up the registration's reference.
    h.handler->AddRef();
    rt().invoke(what, [&] { static_cast<H*>(h.handler)->Invoke(args...); });
    h.handler->Release();
  }
}
// Drops whatever is still registered without recording anything; counting the leftovers is the
// work of `finish`, which has to come before `reset`.
void Event::clear() {
  for (auto& h : handlers) h.handler->Release();
  handlers.clear();
}

// ---- small objects ------------------------------------------------------------------

struct Deferral final : Object<Stub_ICoreWebView2Deferral> {
  // A count rather than a flag: `finish` looks for 0 (never completed) and `Complete` reports
  // anything above 1.
  int completed = 0;
  std::function<void()> on_complete;
  HRESULT STDMETHODCALLTYPE Complete() override {
    rt().on_thread("ICoreWebView2Deferral::Complete");
    if (++completed > 1) {
      rt().violation(name + " was completed more than once");
      return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    }
    // The follow-up runs as its own step, never inside the adapter's Complete call. The exchange
    // empties the member as it hands the function over.
    if (on_complete) rt().later(std::exchange(on_complete, nullptr));
    return S_OK;
  }
};
// Every deferral is entered in the runtime's list, which is how `finish` finds those never
// completed. It comes back with no reference counted; `GetDeferral` adds the one it gives away.
Deferral* make_deferral(const std::string& name, std::function<void()> on_complete) {
  auto* d = rt().make<Deferral>(name);
  d->accepts = {IID_ICoreWebView2Deferral};
  d->on_complete = std::move(on_complete);
  rt().deferrals.push_back(d);
  return d;
}

struct HeaderIterator final : Object<Stub_ICoreWebView2HttpHeadersCollectionIterator> {
  std::vector<std::pair<std::string, std::string>> headers;
  // Runs from 0 to the number of headers; equal to that number means there is no current header.
  // With two headers, MoveNext answers TRUE (at 1), then FALSE (at 2), and further calls stay at
  // 2.
  std::size_t at = 0;
  HRESULT STDMETHODCALLTYPE GetCurrentHeader(LPWSTR* name, LPWSTR* value) override {
    rt().on_thread("GetCurrentHeader");
    if (!name || !value) return E_POINTER;
    if (at >= headers.size()) return HRESULT_FROM_WIN32(ERROR_INVALID_INDEX);
    *name = co_string(headers[at].first);
    *value = co_string(headers[at].second);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_HasCurrentHeader(BOOL* has) override {
    if (!has) return E_POINTER;
    *has = at < headers.size();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveNext(BOOL* has) override {
    if (!has) return E_POINTER;
    if (at < headers.size()) ++at;
    *has = at < headers.size();
    return S_OK;
  }
};

struct RequestHeaders final : Object<Stub_ICoreWebView2HttpRequestHeaders> {
  std::vector<std::pair<std::string, std::string>> headers;
  HRESULT STDMETHODCALLTYPE GetIterator(ICoreWebView2HttpHeadersCollectionIterator** out) override {
    rt().on_thread("GetIterator");
    if (!out) return E_POINTER;
    auto* it = rt().make<HeaderIterator>("a request's header iterator");
    it->accepts = {IID_ICoreWebView2HttpHeadersCollectionIterator};
    // The iterator works on its own copy, and each GetIterator call makes a new one that starts at
    // the first header.
    it->headers = headers;
    it->AddRef();
    *out = it;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
    if (!name || !value) return E_POINTER;
    // Header names compare without regard to case, as HTTP has it. If a name occurs twice, the
    // first value is returned.
    for (const auto& [n, v] : headers)
      if (::lstrcmpiW(widen(n).c_str(), name) == 0) {
        *value = co_string(v);
        return S_OK;
      }
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  }
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* value) override {
    if (!name || !value) return E_POINTER;
    *value = FALSE;
    for (const auto& [n, v] : headers)
      if (::lstrcmpiW(widen(n).c_str(), name) == 0) *value = TRUE;
    return S_OK;
  }
};

struct ResourceRequest final : Object<Stub_ICoreWebView2WebResourceRequest> {
  Request request;
  // Must be set before the object is handed out, since `get_Headers` uses it without a check;
  // `serve` does so.
  RequestHeaders* headers = nullptr;
  IStream* body = nullptr;  // the double's own reference, dropped at reset
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    rt().on_thread("ICoreWebView2WebResourceRequest::get_Uri");
    if (!out) return E_POINTER;
    *out = co_string(request.uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* out) override {
    if (!out) return E_POINTER;
    *out = co_string(request.method);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override {
    rt().on_thread("ICoreWebView2WebResourceRequest::get_Content");
    if (!out) return E_POINTER;
    *out = body;  // null for a request without a body, as the runtime gives it
    // Each call hands out the same stream, so its read position is shared: a body read once to the
    // end is not there again for a second reader unless it seeks back.
    if (body) body->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** out) override {
    if (!out) return E_POINTER;
    headers->AddRef();
    *out = headers;
    return S_OK;
  }
};

struct ResourceResponse final : Object<Stub_ICoreWebView2WebResourceResponse> {
  // Referenced by CreateWebResourceResponse and released in the destructor, which runs at `reset`.
  // The adapter may drop its own reference to the stream as soon as it has made the response.
  IStream* content = nullptr;
  int status = 0;
  std::string reason, headers;
  ~ResourceResponse() override {
    if (content) content->Release();
  }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* out) override {
    if (!out) return E_POINTER;
    *out = status;
    return S_OK;
  }
};

// What one WebResourceRequested handler sees. `serve` fills in the request and the follow-up, the
// handler leaves a response or takes a deferral, and `serve` then reads both back from here.
struct ResourceRequestedArgs final : Object<Stub_ICoreWebView2WebResourceRequestedEventArgs> {
  ResourceRequest* request = nullptr;
  ResourceResponse* response = nullptr;
  Deferral* deferral = nullptr;
  std::function<void()> on_complete;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH;
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    rt().on_thread("WebResourceRequestedEventArgs::get_Request");
    if (!out) return E_POINTER;
    request->AddRef();
    *out = request;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* value) override {
    rt().on_thread("WebResourceRequestedEventArgs::put_Response");
    // No reference is taken: the response belongs to the runtime until `reset`, so the pointer
    // holds even if the adapter releases it at once. A later call replaces the earlier response,
    // and null removes it.
    response = static_cast<ResourceResponse*>(value);  // only the environment makes them
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) override {
    if (!out) return E_POINTER;
    *out = context;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override {
    rt().on_thread("WebResourceRequestedEventArgs::GetDeferral");
    if (!out) return E_POINTER;
    // Asking twice gives the same deferral, so a request still waits for exactly one completion.
    // Its existence also tells `serve` not to take the answer when the handlers return.
    if (!deferral) deferral = make_deferral("the deferral of a request for " + request->request.uri, on_complete);
    deferral->AddRef();
    *out = deferral;
    return S_OK;
  }
};

template <class Stub>
struct NavigationArgs : Object<Stub> {
  // One navigation carries the same id in its starting, loading and completed arguments, which
  // lets the adapter match the three events.
  std::uint64_t id = 0;
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override {
    rt().on_thread("get_NavigationId");
    if (!out) return E_POINTER;
    *out = id;
    return S_OK;
  }
};
struct StartingArgs final : NavigationArgs<Stub_ICoreWebView2NavigationStartingEventArgs> {
  std::string uri;
  // `cancel` is looked at after all the NavigationStarting handlers have run, so the last one to
  // write it decides.
  BOOL user = FALSE, cancel = FALSE;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    rt().on_thread("NavigationStartingEventArgs::get_Uri");
    if (!out) return E_POINTER;
    *out = co_string(uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override {
    if (!out) return E_POINTER;
    *out = user;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* out) override {
    // The double plays no redirects: each navigation asks for its address once.
    if (!out) return E_POINTER;
    *out = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override {
    if (!out) return E_POINTER;
    *out = cancel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    rt().on_thread("NavigationStartingEventArgs::put_Cancel");
    cancel = value;
    return S_OK;
  }
};
struct LoadingArgs final : NavigationArgs<Stub_ICoreWebView2ContentLoadingEventArgs> {
  HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* out) override {
    if (!out) return E_POINTER;
    *out = FALSE;
    return S_OK;
  }
};
struct CompletedArgs final : NavigationArgs<Stub_ICoreWebView2NavigationCompletedEventArgs> {
  // FALSE only for a cancelled navigation. One that ran to its end counts as a success whatever
  // status the document's response had.
  BOOL success = TRUE;
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* out) override {
    if (!out) return E_POINTER;
    *out = success;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* out) override {
    if (!out) return E_POINTER;
    *out = success ? COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN : COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED;
    return S_OK;
  }
};

struct MessageArgs final : Object<Stub_ICoreWebView2WebMessageReceivedEventArgs> {
  // `source` is the frame's address when the message is raised, not when the test scripted it.
  std::string source, json;
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
    rt().on_thread("WebMessageReceivedEventArgs::get_Source");
    if (!out) return E_POINTER;
    *out = co_string(source);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override {
    rt().on_thread("WebMessageReceivedEventArgs::get_WebMessageAsJson");
    if (!out) return E_POINTER;
    *out = co_string(json);
    return S_OK;
  }
};

struct NewWindowArgs final : Object<Stub_ICoreWebView2NewWindowRequestedEventArgs> {
  std::string uri;
  BOOL user = FALSE, handled = FALSE;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    rt().on_thread("NewWindowRequestedEventArgs::get_Uri");
    if (!out) return E_POINTER;
    *out = co_string(uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    rt().on_thread("NewWindowRequestedEventArgs::put_Handled");
    // `raise_new_window` reads this after the handlers have returned and notes it beside the
    // address for the test.
    handled = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override {
    if (!out) return E_POINTER;
    *out = handled;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override {
    if (!out) return E_POINTER;
    *out = user;
    return S_OK;
  }
};

struct FailedArgs final : Object<Stub_ICoreWebView2ProcessFailedEventArgs> {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* out) override {
    rt().on_thread("ProcessFailedEventArgs::get_ProcessFailedKind");
    if (!out) return E_POINTER;
    *out = kind;
    return S_OK;
  }
};

struct KeyArgs final : Object<Stub_ICoreWebView2AcceleratorKeyPressedEventArgs> {
  UINT key = 0;
  BOOL handled = FALSE;
  HRESULT STDMETHODCALLTYPE get_KeyEventKind(COREWEBVIEW2_KEY_EVENT_KIND* out) override {
    // Only key presses are played, so a handler that waits for a release sees none.
    if (!out) return E_POINTER;
    *out = COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_VirtualKey(UINT* out) override {
    if (!out) return E_POINTER;
    *out = key;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_KeyEventLParam(INT* out) override {
    if (!out) return E_POINTER;
    *out = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override {
    if (!out) return E_POINTER;
    *out = handled;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    rt().on_thread("AcceleratorKeyPressedEventArgs::put_Handled");
    handled = value;
    return S_OK;
  }
};

struct MenuItem final : Object<Stub_ICoreWebView2ContextMenuItem> {
  std::string item;
  HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* out) override {
    rt().on_thread("ContextMenuItem::get_Name");
    if (!out) return E_POINTER;
    *out = co_string(item);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Kind(COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND* out) override {
    // The kind follows from the scripted name: an item called "separator" is one, and anything
    // else counts as a command.
    if (!out) return E_POINTER;
    *out = item == "separator" ? COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR
                               : COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND;
    return S_OK;
  }
};
struct MenuItems final : Object<Stub_ICoreWebView2ContextMenuItemCollection> {
  std::vector<MenuItem*> items;
  HRESULT STDMETHODCALLTYPE get_Count(UINT32* out) override {
    rt().on_thread("ContextMenuItemCollection::get_Count");
    if (!out) return E_POINTER;
    *out = static_cast<UINT32>(items.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetValueAtIndex(UINT32 index, ICoreWebView2ContextMenuItem** out) override {
    rt().on_thread("ContextMenuItemCollection::GetValueAtIndex");
    if (!out) return E_POINTER;
    if (index >= items.size()) return E_INVALIDARG;
    items[index]->AddRef();
    *out = items[index];
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveValueAtIndex(UINT32 index) override {
    rt().on_thread("ContextMenuItemCollection::RemoveValueAtIndex");
    if (index >= items.size()) return E_INVALIDARG;
    // The items behind the removed one move up. Of three items, removing index 1 leaves two, and
    // the former index 2 is now index 1; a loop that removes while it counts upwards has to stay
    // on the index or it skips one.
    items.erase(items.begin() + index);
    return S_OK;
  }
};
struct MenuArgs final : Object<Stub_ICoreWebView2ContextMenuRequestedEventArgs> {
  MenuItems* items = nullptr;
  BOOL handled = FALSE;
  HRESULT STDMETHODCALLTYPE get_MenuItems(ICoreWebView2ContextMenuItemCollection** out) override {
    rt().on_thread("ContextMenuRequestedEventArgs::get_MenuItems");
    if (!out) return E_POINTER;
    items->AddRef();
    *out = items;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    // Menus marked as handled leave no items for `menu_left`, since the runtime would then show no
    // menu of its own.
    handled = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override {
    if (!out) return E_POINTER;
    *out = handled;
    return S_OK;
  }
};

struct ExitArgs final : Object<Stub_ICoreWebView2BrowserProcessExitedEventArgs> {
  COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind{};
  HRESULT STDMETHODCALLTYPE get_BrowserProcessExitKind(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND* out) override {
    if (!out) return E_POINTER;
    *out = kind;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* out) override {
    if (!out) return E_POINTER;
    *out = 0;
    return S_OK;
  }
};

// ---- frames, views, the environment ----------------------------------------------------

struct Frame final : Object<Stub_ICoreWebView2Frame7> {
  // Set at creation and not cleared: a frame record outlives its removal from the page and ends
  // with the run, like its view.
  View* view = nullptr;
  std::uint64_t id = 0;
  Frame* parent = nullptr;
  // A removed frame stays in its view's list with this set, so its number is still found. Every
  // step that raises something on a frame has to check it first.
  bool destroyed = false;
  std::string source;
  Event starting, loading, completed, message, destroyed_event, created;
  // All six are entered in the runtime's list, for `finish` to count forgotten handlers and for
  // `reset` to release them. An event added to the class must be added here as well, or its leaks
  // go unseen.
  Frame() {
    for (Event* e : {&starting, &loading, &completed, &message, &destroyed_event, &created}) rt().events.push_back(e);
  }
  HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* out) override {
    if (!out) return E_POINTER;
    *out = co_string("frame" + std::to_string(id));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NameChanged(ICoreWebView2FrameNameChangedEventHandler*,
                                            EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_Destroyed(ICoreWebView2FrameDestroyedEventHandler* h,
                                          EventRegistrationToken* t) override {
    // Registering and removing are not refused on a destroyed frame, so the adapter can still take
    // its handlers off from inside the Destroyed event or after it.
    return destroyed_event.add(h, t, "ICoreWebView2Frame::add_Destroyed");
  }
  HRESULT STDMETHODCALLTYPE remove_Destroyed(EventRegistrationToken t) override {
    return destroyed_event.remove(t, "ICoreWebView2Frame::remove_Destroyed");
  }
  HRESULT STDMETHODCALLTYPE IsDestroyed(BOOL* out) override {
    if (!out) return E_POINTER;
    *out = destroyed;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2FrameNavigationStartingEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return starting.add(h, t, "ICoreWebView2Frame2::add_NavigationStarting");
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken t) override {
    return starting.remove(t, "ICoreWebView2Frame2::remove_NavigationStarting");
  }
  HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2FrameContentLoadingEventHandler* h,
                                               EventRegistrationToken* t) override {
    return loading.add(h, t, "ICoreWebView2Frame2::add_ContentLoading");
  }
  HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken t) override {
    return loading.remove(t, "ICoreWebView2Frame2::remove_ContentLoading");
  }
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2FrameNavigationCompletedEventHandler* h,
                                                    EventRegistrationToken* t) override {
    return completed.add(h, t, "ICoreWebView2Frame2::add_NavigationCompleted");
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken t) override {
    return completed.remove(t, "ICoreWebView2Frame2::remove_NavigationCompleted");
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2FrameWebMessageReceivedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return message.add(h, t, "ICoreWebView2Frame2::add_WebMessageReceived");
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken t) override {
    return message.remove(t, "ICoreWebView2Frame2::remove_WebMessageReceived");
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override;
  HRESULT STDMETHODCALLTYPE add_FrameCreated(ICoreWebView2FrameChildFrameCreatedEventHandler* h,
                                             EventRegistrationToken* t) override {
    return created.add(h, t, "ICoreWebView2Frame7::add_FrameCreated");
  }
  HRESULT STDMETHODCALLTYPE remove_FrameCreated(EventRegistrationToken t) override {
    return created.remove(t, "ICoreWebView2Frame7::remove_FrameCreated");
  }
};

struct FrameCreatedArgs final : Object<Stub_ICoreWebView2FrameCreatedEventArgs> {
  Frame* frame = nullptr;
  HRESULT STDMETHODCALLTYPE get_Frame(ICoreWebView2Frame** out) override {
    rt().on_thread("FrameCreatedEventArgs::get_Frame");
    if (!out) return E_POINTER;
    frame->AddRef();
    *out = frame;
    return S_OK;
  }
};

struct Settings final : Object<Stub_ICoreWebView2Settings5> {
  // Filled only by what the adapter writes, under the property's bare name. `Runtime::view` copies
  // it out, so a test can tell a setting that was never written from one set to TRUE.
  std::map<std::string, BOOL> values;
  HRESULT set(const char* what, BOOL v) {
    rt().on_thread(what);
    values[what] = v;
    return S_OK;
  }
  HRESULT get(const char* what, BOOL* out) {
    // A setting nobody wrote reads as TRUE.
    if (!out) return E_POINTER;
    *out = values.count(what) ? values[what] : TRUE;
    return S_OK;
  }
// One put and get pair for each property. LUMO_SETTING(IsScriptEnabled), for example, stores under
// "IsScriptEnabled", and that same text names the method in a report of a call on the wrong
// thread.
#define LUMO_SETTING(Name)                                                        \
  HRESULT STDMETHODCALLTYPE put_##Name(BOOL v) override { return set(#Name, v); } \
  HRESULT STDMETHODCALLTYPE get_##Name(BOOL* out) override { return get(#Name, out); }
  LUMO_SETTING(IsScriptEnabled)
  LUMO_SETTING(IsWebMessageEnabled)
  LUMO_SETTING(AreDefaultScriptDialogsEnabled)
  LUMO_SETTING(IsStatusBarEnabled)
  LUMO_SETTING(AreDevToolsEnabled)
  LUMO_SETTING(AreDefaultContextMenusEnabled)
  LUMO_SETTING(AreHostObjectsAllowed)
  LUMO_SETTING(IsZoomControlEnabled)
  LUMO_SETTING(IsBuiltInErrorPageEnabled)
  LUMO_SETTING(AreBrowserAcceleratorKeysEnabled)
  LUMO_SETTING(IsPinchZoomEnabled)
#undef LUMO_SETTING
};

struct Environment;
struct View;
void stop_stand_in(int id);
bool stand_in_alive(int id);
DWORD browser_pid(View* v);
void page_report(View* v, const char* kind, const std::string& extra = "");

// One view, with the events the adapter registers on it and the `ViewState` record the test reads.
// Its controller is a separate object that shares this state: closing the controller sets
// `state.closed`, and from then on the methods that ask `usable` fail.
struct View final : Object<Stub_ICoreWebView2_22> {
  Environment* environment = nullptr;
  struct Controller* controller = nullptr;
  Settings* settings = nullptr;
  Frame* top = nullptr;  // the top document, as a frame record (never handed out)
  // The frames below the top document at any depth, including the destroyed ones.
  std::vector<Frame*> frames;
  ViewState state;
  int renderer = 0;  // its renderer's stand-in process (a program's run)
  // Also the mark that delayed steps compare against. It is emptied or replaced when the page
  // changes, the view closes or a process ends, so that a timer or click of the old document comes
  // to nothing.
  std::string played_doc;  // the played page's document, while one is loaded
  Event starting, loading, completed, message, new_window, failed, resource, frame_created, menu;
  View() {
    // Enters the events for the leak count and the clean-up, as `Frame` does for its own.
    for (Event* e : {&starting, &loading, &completed, &message, &new_window, &failed, &resource, &frame_created, &menu})
      rt().events.push_back(e);
  }
  // The gate in front of most methods. It checks the thread and reports a call on a closed view,
  // but its answer depends on the closing alone: a call from the wrong thread is reported and then
  // still carried out.
  bool usable(const char* what) {
    rt().on_thread(what);
    if (state.closed) rt().violation(std::string(what) + " on a closed view");
    return !state.closed;
  }
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    if (!usable("ICoreWebView2::get_Settings")) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    if (!out) return E_POINTER;
    settings->AddRef();
    *out = settings;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
    // Answers on a closed view too, with the last address it loaded.
    if (!out) return E_POINTER;
    *out = co_string(state.top_source);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    if (!usable("ICoreWebView2::Navigate")) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    if (!uri) return E_INVALIDARG;
    // The address is noted at once, before anything is played, so a test sees the request even if
    // the navigation is cancelled or the view closes first.
    state.navigations.push_back(narrow(uri));
    const Step step = ++rt().next_step;
    // The text is copied into the step because the caller's buffer need not outlive this call. The
    // navigation counts as not started by the user.
    rt().later([this, u = narrow(uri), step] { rt().play_navigation(this, top, u, false, step); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reload() override {
    if (!usable("ICoreWebView2::Reload")) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    ++state.reloads;
    const Step step = ++rt().next_step;
    // The address is read when the step runs, so a navigation that gets ahead of it is what is
    // reloaded.
    rt().later([this, step] { rt().play_navigation(this, top, state.top_source, false, step); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) override {
    if (!usable("ICoreWebView2::AddScriptToExecuteOnDocumentCreated")) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    // The script is recorded and not run, since there is no script engine. The completion still
    // arrives later, through a handler that is held until then.
    state.scripts.push_back(narrow(script));
    if (done) {
      done->AddRef();
      rt().later([done] {
        rt().invoke("AddScriptToExecuteOnDocumentCreated's completion", [&] { done->Invoke(S_OK, L"script"); });
        done->Release();
      });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    if (!usable("ICoreWebView2::PostWebMessageAsJson")) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    // Frame 0 stands for the top document; `Frame::PostWebMessageAsJson` adds to the same list
    // under its own id, so the order across all frames is kept.
    state.posted.emplace_back(0, narrow(json));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* out) override {
    rt().on_thread("ICoreWebView2::get_BrowserProcessId");
    if (!out) return E_POINTER;
    *out = browser_pid(this);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override {
    if (!usable("ICoreWebView2::OpenDevToolsWindow")) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    ++state.devtools_opened;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
    if (!usable("ICoreWebView2::AddWebResourceRequestedFilter")) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    // The context argument is not looked at: a filter applies to documents and fetches alike.
    state.filters.push_back(narrow(uri));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilterWithRequestSourceKinds(
      LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds) override {
    if (!usable("ICoreWebView2_22::AddWebResourceRequestedFilterWithRequestSourceKinds"))
      return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    state.filters.push_back(narrow(uri));
    // Notes whether the latest call of this kind asked for all source kinds. `serve` consults it
    // before it lets a frame's request reach the handler.
    state.source_kind_filters = kinds == COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL;
    return S_OK;
  }
// Registration is refused on a closed view, but removal does not ask `usable`. The adapter may
// therefore take its handlers off after Close without a violation.
#define LUMO_EVENT(Iface, Name, Member, Handler)                                         \
  HRESULT STDMETHODCALLTYPE add_##Name(Handler* h, EventRegistrationToken* t) override { \
    if (!usable(#Iface "::add_" #Name)) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);  \
    return Member.add(h, t, #Iface "::add_" #Name);                                      \
  }                                                                                      \
  HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken t) override {           \
    return Member.remove(t, #Iface "::remove_" #Name);                                   \
  }
  LUMO_EVENT(ICoreWebView2, NavigationStarting, starting, ICoreWebView2NavigationStartingEventHandler)
  LUMO_EVENT(ICoreWebView2, ContentLoading, loading, ICoreWebView2ContentLoadingEventHandler)
  LUMO_EVENT(ICoreWebView2, NavigationCompleted, completed, ICoreWebView2NavigationCompletedEventHandler)
  LUMO_EVENT(ICoreWebView2, WebMessageReceived, message, ICoreWebView2WebMessageReceivedEventHandler)
  LUMO_EVENT(ICoreWebView2, NewWindowRequested, new_window, ICoreWebView2NewWindowRequestedEventHandler)
  LUMO_EVENT(ICoreWebView2, ProcessFailed, failed, ICoreWebView2ProcessFailedEventHandler)
  LUMO_EVENT(ICoreWebView2, WebResourceRequested, resource, ICoreWebView2WebResourceRequestedEventHandler)
  LUMO_EVENT(ICoreWebView2_4, FrameCreated, frame_created, ICoreWebView2FrameCreatedEventHandler)
  LUMO_EVENT(ICoreWebView2_11, ContextMenuRequested, menu, ICoreWebView2ContextMenuRequestedEventHandler)
#undef LUMO_EVENT
};

// Defined after `View` because it writes into the view's state. A message to a destroyed frame
// fails without a violation: the frame can vanish at any time without the adapter having erred.
HRESULT Frame::PostWebMessageAsJson(LPCWSTR json) {
  rt().on_thread("ICoreWebView2Frame2::PostWebMessageAsJson");
  if (destroyed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  view->state.posted.emplace_back(id, narrow(json));
  return S_OK;
}

struct Controller final : Object<Stub_ICoreWebView2Controller2> {
  View* view = nullptr;
  // The only event on the controller; the rest sit on the view or its frames.
  Event keys;
  Controller() { rt().events.push_back(&keys); }
  // A controller has no closed state of its own; it asks its view, which `Close` marks.
  bool usable(const char* what) { return view->usable(what); }
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* out) override {
    if (!out) return E_POINTER;
    *out = view->state.visible;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL value) override {
    if (!usable("ICoreWebView2Controller::put_IsVisible")) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    view->state.visible = value;
    // Every write is kept, also one that repeats the last value, so a test can count them.
    // SW_SHOWNA below shows the child window without activating it.
    view->state.visibility_history.push_back(value);
    if (view->state.child) ::ShowWindow(view->state.child, value ? SW_SHOWNA : SW_HIDE);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* out) override {
    if (!out) return E_POINTER;
    *out = view->state.bounds;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT value) override {
    if (!usable("ICoreWebView2Controller::put_Bounds")) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    // Kept to tell a change of size from a mere move. Going from left 0, right 800 to left 10,
    // right 810 leaves the width at 800, so with an equal height the played page hears nothing.
    // The new bounds are stored first because `page_report` reads them.
    const RECT before = view->state.bounds;
    view->state.bounds = value;
    view->state.bounds_history.push_back(value);
    if (value.right - value.left != before.right - before.left ||
        value.bottom - value.top != before.bottom - before.top)
      page_report(view, "size");
    if (view->state.child)
      ::SetWindowPos(view->state.child, nullptr, value.left, value.top, value.right - value.left,
                     value.bottom - value.top, SWP_NOZORDER | SWP_NOACTIVATE);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override {
    if (!usable("ICoreWebView2Controller::MoveFocus")) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    ++view->state.focus_moves;
    if (view->state.child) ::SetFocus(view->state.child);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    if (!usable("ICoreWebView2Controller::NotifyParentWindowPositionChanged"))
      return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    ++view->state.position_notices;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* out) override {
    if (!out) return E_POINTER;
    *out = view->state.parent;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    if (!usable("ICoreWebView2Controller::get_CoreWebView2")) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    if (!out) return E_POINTER;
    view->AddRef();
    *out = view;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler* h,
                                                      EventRegistrationToken* t) override {
    if (!usable("ICoreWebView2Controller::add_AcceleratorKeyPressed")) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    return keys.add(h, t, "ICoreWebView2Controller::add_AcceleratorKeyPressed");
  }
  HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken t) override {
    return keys.remove(t, "ICoreWebView2Controller::remove_AcceleratorKeyPressed");
  }
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* out) override {
    if (!out) return E_POINTER;
    *out = view->state.background;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR value) override {
    if (!usable("ICoreWebView2Controller2::put_DefaultBackgroundColor")) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    view->state.background = value;
    view->state.background_set = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    if (!usable("ICoreWebView2Controller::Close")) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    // Marked first: destroying the window below sends it messages, and its procedure ignores them
    // once the view is closed. A second Close meets `usable` and is reported.
    view->state.closed = true;
    view->played_doc.clear();
    stop_stand_in(view->renderer);
    if (view->state.child) {
      ::DestroyWindow(view->state.child);
      view->state.child = nullptr;
    }
    // Comes last, since it looks at the closed mark of every view of the environment to decide
    // whether the browser may end.
    rt().view_closed(view);
    return S_OK;
  }
};

struct Environment final : Object<Stub_ICoreWebView2Environment5> {
  std::string folder;
  // `browser_gone` is set when the browser starts to end, `exit_told` when the event is about to
  // be raised. Between the two the user data folder counts as still in use, which
  // `create_environment` checks for.
  bool browser_gone = false;
  bool exit_told = false;
  std::vector<View*> views;
  Event exited;
  int browser = 0;  // its browser's stand-in process (a program's run)
  Environment() { rt().events.push_back(&exited); }
  HRESULT STDMETHODCALLTYPE
  CreateCoreWebView2Controller(HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override;
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** out) override {
    rt().on_thread("ICoreWebView2Environment::CreateWebResourceResponse");
    if (!out) return E_POINTER;
    auto* r = rt().make<ResourceResponse>("a response");
    r->accepts = {IID_ICoreWebView2WebResourceResponse};
    r->status = status;
    r->reason = narrow(reason);
    r->headers = narrow(headers);
    r->content = content;
    // The response's own reference, released by its destructor.
    if (content) content->AddRef();
    r->AddRef();
    *out = r;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* out) override {
    if (!out) return E_POINTER;
    *out = co_string("0.0.0.0 (runtime double)");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_BrowserProcessExited(ICoreWebView2BrowserProcessExitedEventHandler* h,
                                                     EventRegistrationToken* t) override {
    return exited.add(h, t, "ICoreWebView2Environment5::add_BrowserProcessExited");
  }
  HRESULT STDMETHODCALLTYPE remove_BrowserProcessExited(EventRegistrationToken t) override {
    return exited.remove(t, "ICoreWebView2Environment5::remove_BrowserProcessExited");
  }
  // The browser process ends: once every view is closed, or when it crashes.
  void end_browser(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind) {
    // Ends at most one time, whether the last view closed or the process crashed. It also keeps
    // the exit event single when a handler closes the last view while a crash is being told.
    if (browser_gone) return;
    browser_gone = true;
    for (View* v : views) stop_stand_in(v->renderer);
    // A browser process lingers a moment after its last view; the event
    // tells of a process that has ended.
    const bool linger = kind == COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_NORMAL && stand_in_alive(browser);
    rt().later(
        [this, kind] {
          stop_stand_in(browser);
          auto* args = rt().make<ExitArgs>("BrowserProcessExited's arguments");
          args->accepts = {IID_ICoreWebView2BrowserProcessExitedEventArgs};
          args->kind = kind;
          ++rt().browser_exits_;
          // Set before the event is raised, so a handler that makes a new environment on the same
          // folder right away breaks no rule.
          exit_told = true;
          exited.raise<ICoreWebView2BrowserProcessExitedEventHandler>(
              "a BrowserProcessExited handler", this, static_cast<ICoreWebView2BrowserProcessExitedEventArgs*>(args));
        },
        linger ? 300 : 30);
  }
};

void raise_new_window(View* v, const std::string& uri, bool user);
void page_loaded(View* v, const std::string& uri);
std::string json_text(const std::string& text);

// The view's own window: what the user does there reaches the played page.
LRESULT CALLBACK view_window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // Null for the messages that arrive during CreateWindowExW, as the pointer is stored after it
  // returns; those go to the default procedure.
  auto* v = reinterpret_cast<View*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (v && rt().playing && !v->state.closed) {
    // Characters below 0x20, such as Enter (0x0D), are control characters and are left to the
    // default procedure.
    if (msg == WM_CHAR && wp >= 0x20) {
      char key[8] = {};
      const wchar_t w[2] = {static_cast<wchar_t>(wp), 0};
      ::WideCharToMultiByte(CP_UTF8, 0, w, -1, key, sizeof key, nullptr, nullptr);
      page_report(v, "key", ",\"key\":" + json_text(key));
      return 0;
    }
    if (msg == WM_LBUTTONDOWN) {
      ::SetFocus(hwnd);
      if (!v->played_doc.empty()) {
        // The document is noted at the click and compared when the step runs. If the page was
        // replaced in between, its window request is dropped.
        const std::string doc = v->played_doc;
        rt().later([v, doc] {
          if (v->played_doc == doc) raise_new_window(v, rt().page_base + "/opened?how=click", true);
        });
      }
      return 0;
    }
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

HRESULT Environment::CreateCoreWebView2Controller(HWND parent,
                                                  ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) {
  rt().on_thread("ICoreWebView2Environment::CreateCoreWebView2Controller");
  // Bad arguments are refused in the call itself and the handler is not called. From the queued
  // step on, failures reach the adapter through the handler.
  if (!done) return E_POINTER;
  if (!::IsWindow(parent)) return E_INVALIDARG;
  if (browser_gone) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  done->AddRef();
  rt().later([this, parent, done] {
    const HRESULT hr = rt().config.controller_error;
    Controller* controller = nullptr;
    if (SUCCEEDED(hr)) {
      // The view's index is its position in the runtime's list, so the names in the reports match
      // the numbers the test uses.
      const int index = static_cast<int>(rt().views_.size());
      auto* view = rt().make<View>("view " + std::to_string(index));
      view->environment = this;
      view->state.parent = parent;
      std::vector<IID> levels = {IID_ICoreWebView2};
      const IID all[] = {IID_ICoreWebView2_2,  IID_ICoreWebView2_3,  IID_ICoreWebView2_4,  IID_ICoreWebView2_5,
                         IID_ICoreWebView2_6,  IID_ICoreWebView2_7,  IID_ICoreWebView2_8,  IID_ICoreWebView2_9,
                         IID_ICoreWebView2_10, IID_ICoreWebView2_11, IID_ICoreWebView2_12, IID_ICoreWebView2_13,
                         IID_ICoreWebView2_14, IID_ICoreWebView2_15, IID_ICoreWebView2_16, IID_ICoreWebView2_17,
                         IID_ICoreWebView2_18, IID_ICoreWebView2_19, IID_ICoreWebView2_20, IID_ICoreWebView2_21,
                         IID_ICoreWebView2_22};
      // The array starts at version 2, hence level - 2. A level of 4 adds versions 2, 3 and 4 to
      // the base interface; a level of 1 adds none.
      for (int level = 2; level <= rt().config.webview_level; ++level) levels.push_back(all[level - 2]);
      view->accepts = levels;
      view->settings = rt().make<Settings>("view " + std::to_string(index) + "'s settings");
      view->settings->accepts = {IID_ICoreWebView2Settings};
      const IID settings_all[] = {IID_ICoreWebView2Settings2, IID_ICoreWebView2Settings3, IID_ICoreWebView2Settings4,
                                  IID_ICoreWebView2Settings5};
      for (int level = 2; level <= rt().config.settings_level; ++level)
        view->settings->accepts.push_back(settings_all[level - 2]);
      // A frame record that keeps the id 0. It carries the top document's address; navigation and
      // message events for it are raised on the view, not on this record.
      view->top = rt().make<Frame>("view " + std::to_string(index) + "'s top document");
      view->top->view = view;
      controller = rt().make<Controller>("view " + std::to_string(index) + "'s controller");
      controller->view = view;
      controller->accepts = {IID_ICoreWebView2Controller};
      if (rt().config.controller_level >= 2) controller->accepts.push_back(IID_ICoreWebView2Controller2);
      view->controller = controller;
      // A function static, because the window class may be registered only once in the process
      // while views are made many times.
      static const bool registered = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = view_window_proc;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.lpszClassName = L"LumoRuntimeDoubleView";
        return ::RegisterClassW(&wc) != 0;
      }();
      (void)registered;
      RECT client{};
      ::GetClientRect(parent, &client);
      // Made without WS_VISIBLE, so it stays hidden until the adapter sets IsVisible. It fills the
      // parent's client area, though `state.bounds` stays empty until put_Bounds is called.
      view->state.child = ::CreateWindowExW(0, L"LumoRuntimeDoubleView", L"", WS_CHILD | WS_TABSTOP, 0, 0, client.right,
                                            client.bottom, parent, nullptr, ::GetModuleHandleW(nullptr), nullptr);
      if (view->state.child) ::SetWindowLongPtrW(view->state.child, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(view));
      // Entered in both lists before the handler runs: the environment's decides when its browser
      // ends, the runtime's serves the test's indices.
      views.push_back(view);
      rt().views_.push_back(view);
    }
    // On a failure the handler gets the error and a null controller, and no view has been made or
    // counted.
    rt().invoke("the controller's completion handler", [&] { done->Invoke(hr, controller); });
    done->Release();
  });
  return S_OK;
}

// ---- the page's side -------------------------------------------------------------------

bool matches(const std::string& filter, const std::string& uri) {
  // A star counts only at the end of a filter and then matches any rest, the empty one included:
  // "ab*" takes "ab" and "abc" but not "a". Elsewhere it is an ordinary character.
  if (!filter.empty() && filter.back() == '*')
    return uri.compare(0, filter.size() - 1, filter, 0, filter.size() - 1) == 0;
  return filter == uri;
}

void Runtime::serve(View* v, Frame* f, const Request& r, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context, Step step,
                    std::function<void()> then) {
  bool filtered = false;
  for (const auto& filter : v->state.filters) filtered = filtered || matches(filter, r.uri);
  // A frame's own requests reach the handler only through filters with source kinds.
  if (f != v->top && !v->state.source_kind_filters && config.webview_level >= 22) filtered = false;
  // Stored before any handler is asked, so the test can tell a request that no filter matched from
  // one that was asked about and got no response.
  answers_[step].filtered = filtered;
  // Nobody to ask: the request counts as done and its follow-up runs at once, inside this same
  // step. Such a document does not appear in `state.documents`.
  if (!filtered || v->resource.handlers.empty()) {
    if (then) then();
    return;
  }
  auto* args = make<ResourceRequestedArgs>("the arguments of a request for " + r.uri);
  args->accepts = {IID_ICoreWebView2WebResourceRequestedEventArgs};
  args->context = context;
  args->request = make<ResourceRequest>("the request for " + r.uri);
  args->request->accepts = {IID_ICoreWebView2WebResourceRequest};
  args->request->request = r;
  args->request->headers = make<RequestHeaders>("the headers of a request for " + r.uri);
  args->request->headers->accepts = {IID_ICoreWebView2HttpRequestHeaders};
  args->request->headers->headers = r.headers;
  if (!r.body.empty())
    args->request->body =
        ::SHCreateMemStream(reinterpret_cast<const BYTE*>(r.body.data()), static_cast<UINT>(r.body.size()));
  // Runs either right after the handlers or, with a deferral, as a step after its completion. It
  // holds plain pointers to the arguments, which the runtime keeps alive until `reset`.
  const auto take_answer = [this, v, args, step, then, context] {
    Answer& a = answers_[step];
    // No response is an ordinary outcome; `answered` then stays false and the follow-up runs all
    // the same.
    if (ResourceResponse* resp = args->response) {
      a.answered = true;
      a.status = resp->status;
      a.reason = resp->reason;
      a.headers = resp->headers;
      if (resp->content) {
        // The body is read through its stream, from where it stands.
        char buf[4096];
        ULONG n = 0;
        while (SUCCEEDED(resp->content->Read(buf, sizeof buf, &n)) && n > 0) a.body.append(buf, n);
      }
    }
    if (context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT) v->state.documents.push_back(a);
    if (then) then();
  };
  // Must be set before the event is raised: GetDeferral copies it into the deferral while the
  // handler runs.
  args->on_complete = take_answer;
  v->resource.raise<ICoreWebView2WebResourceRequestedEventHandler>(
      "a WebResourceRequested handler", static_cast<ICoreWebView2*>(v),
      static_cast<ICoreWebView2WebResourceRequestedEventArgs*>(args));
  // With a deferral the answer waits for its completion. If that never comes, the follow-up does
  // not run either, so the document neither loads nor completes, and `finish` names the deferral.
  if (!args->deferral) take_answer();
}

// Plays one navigation as a chain of steps: NavigationStarting now, the document's request in the
// next step, ContentLoading once it is served, and NavigationCompleted in a step after that. Each
// link checks again that view and frame still exist, as a handler may have closed them in the
// meantime.
void Runtime::play_navigation(View* v, Frame* f, const std::string& uri, bool user, Step step) {
  if (v->state.closed || f->destroyed) return;
  const std::uint64_t id = ++next_navigation;
  auto* starting = make<StartingArgs>("NavigationStarting's arguments for " + uri);
  starting->accepts = {IID_ICoreWebView2NavigationStartingEventArgs};
  starting->id = id;
  starting->uri = uri;
  starting->user = user;
  if (f == v->top)
    v->starting.raise<ICoreWebView2NavigationStartingEventHandler>(
        "a NavigationStarting handler", static_cast<ICoreWebView2*>(v),
        static_cast<ICoreWebView2NavigationStartingEventArgs*>(starting));
  else
    f->starting.raise<ICoreWebView2FrameNavigationStartingEventHandler>(
        "a frame's NavigationStarting handler", static_cast<ICoreWebView2Frame*>(f),
        static_cast<ICoreWebView2NavigationStartingEventArgs*>(starting));
  // Made ahead so that the cancelled path and the normal one finish through the same function with
  // the same id.
  auto* done = make<CompletedArgs>("NavigationCompleted's arguments for " + uri);
  done->accepts = {IID_ICoreWebView2NavigationCompletedEventArgs};
  done->id = id;
  const auto complete = [this, v, f, done] {
    if (v->state.closed || f->destroyed) return;
    if (f == v->top)
      v->completed.raise<ICoreWebView2NavigationCompletedEventHandler>(
          "a NavigationCompleted handler", static_cast<ICoreWebView2*>(v),
          static_cast<ICoreWebView2NavigationCompletedEventArgs*>(done));
    else
      f->completed.raise<ICoreWebView2FrameNavigationCompletedEventHandler>(
          "a frame's NavigationCompleted handler", static_cast<ICoreWebView2Frame*>(f),
          static_cast<ICoreWebView2NavigationCompletedEventArgs*>(done));
  };
  if (starting->cancel) {
    // A cancelled navigation asks for no document and leaves the frame's address as it was, but it
    // still completes, later and without success.
    cancelled_.insert(step);
    done->success = FALSE;
    later(complete);
    return;
  }
  Request document;
  document.uri = uri;
  later([this, v, f, document, step, id, uri, complete] {
    serve(v, f, document, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT, step, [this, v, f, id, uri, complete] {
      if (v->state.closed || f->destroyed) return;
      auto* loading = make<LoadingArgs>("ContentLoading's arguments for " + uri);
      loading->accepts = {IID_ICoreWebView2ContentLoadingEventArgs};
      loading->id = id;
      // The address changes before ContentLoading is raised, so a handler that reads it there
      // already gets the new document's.
      f->source = uri;
      if (f == v->top) {
        v->state.top_source = uri;
        // A new top document takes its frames with it.
        for (Frame* child : v->frames)
          if (!child->destroyed) {
            // Marked before its event, so the handler finds IsDestroyed true. The old document's
            // frames are told before the new document's ContentLoading.
            child->destroyed = true;
            child->destroyed_event.raise<ICoreWebView2FrameDestroyedEventHandler>(
                "a frame's Destroyed handler", static_cast<ICoreWebView2Frame*>(child),
                static_cast<IUnknown*>(nullptr));
          }
        v->loading.raise<ICoreWebView2ContentLoadingEventHandler>(
            "a ContentLoading handler", static_cast<ICoreWebView2*>(v),
            static_cast<ICoreWebView2ContentLoadingEventArgs*>(loading));
        // After the adapter's handlers, so it knows of the new document before the played page
        // starts to act.
        page_loaded(v, uri);
      } else {
        f->loading.raise<ICoreWebView2FrameContentLoadingEventHandler>(
            "a frame's ContentLoading handler", static_cast<ICoreWebView2Frame*>(f),
            static_cast<ICoreWebView2ContentLoadingEventArgs*>(loading));
      }
      later(complete);
    });
  });
}

Frame* Runtime::frame_of(std::size_t view, std::uint64_t frame) {
  // `at` throws for an index no view has. An unknown frame gives null instead, and a destroyed one
  // is still found, so the callers check for both.
  View* v = views_.at(view);
  if (frame == 0) return v->top;
  for (Frame* f : v->frames)
    if (f->id == frame) return f;
  return nullptr;
}

Step Runtime::navigate(std::size_t view, std::uint64_t frame, const std::string& uri, bool user) {
  const Step step = ++next_step;
  // The frame is looked up when the step runs. As posted steps run in order, a test may call
  // `add_frame` and use the returned number in the very next call.
  later([this, view, frame, uri, user, step] {
    if (Frame* f = frame_of(view, frame)) play_navigation(views_.at(view), f, uri, user, step);
  });
  return step;
}

std::uint64_t Runtime::add_frame(std::size_t view, std::uint64_t parent, const std::string& uri) {
  // The number is given out at once, but the frame exists only when the step has run. If the
  // parent is unknown or the view is closed by then, the number stays without a frame.
  const std::uint64_t id = next_frame++;
  later([this, view, parent, uri, id] {
    View* v = views_.at(view);
    Frame* p = frame_of(view, parent);
    if (!p || v->state.closed) return;
    auto* f = make<Frame>("frame " + std::to_string(id));
    f->view = v;
    f->id = id;
    f->parent = p;
    f->accepts = {IID_ICoreWebView2Frame};
    const IID levels[] = {IID_ICoreWebView2Frame2, IID_ICoreWebView2Frame3, IID_ICoreWebView2Frame4,
                          IID_ICoreWebView2Frame5, IID_ICoreWebView2Frame6, IID_ICoreWebView2Frame7};
    // The same counting as for views: level 2 adds the second version alone, level 7 all six, and
    // level 1 leaves the base interface.
    for (int level = 2; level <= config.frame_level; ++level) f->accepts.push_back(levels[level - 2]);
    v->frames.push_back(f);
    auto* args = make<FrameCreatedArgs>("FrameCreated's arguments for frame " + std::to_string(id));
    args->accepts = {IID_ICoreWebView2FrameCreatedEventArgs};
    args->frame = f;
    // A frame directly under the top document is announced by the view, which takes version 4. One
    // nested deeper is announced by its parent frame, which takes frame version 7; below these
    // levels the frame exists and navigates without being announced.
    if (p == v->top) {
      if (config.webview_level >= 4)
        v->frame_created.raise<ICoreWebView2FrameCreatedEventHandler>(
            "a FrameCreated handler", static_cast<ICoreWebView2*>(v),
            static_cast<ICoreWebView2FrameCreatedEventArgs*>(args));
    } else if (config.frame_level >= 7) {
      p->created.raise<ICoreWebView2FrameChildFrameCreatedEventHandler>(
          "a frame's FrameCreated handler", static_cast<ICoreWebView2Frame*>(p),
          static_cast<ICoreWebView2FrameCreatedEventArgs*>(args));
    }
    // Begins in the same step, right after the announcement, so handlers the adapter attached
    // there see the frame's first NavigationStarting.
    play_navigation(v, f, uri, false, ++next_step);
  });
  return id;
}

void Runtime::remove_frame(std::size_t view, std::uint64_t frame) {
  later([this, view, frame] {
    Frame* f = frame_of(view, frame);
    if (!f || f->destroyed) return;
    f->destroyed = true;
    f->destroyed_event.raise<ICoreWebView2FrameDestroyedEventHandler>(
        "a frame's Destroyed handler", static_cast<ICoreWebView2Frame*>(f), static_cast<IUnknown*>(nullptr));
  });
}

std::string Runtime::frame_source(std::size_t view, std::uint64_t frame) {
  Frame* f = frame_of(view, frame);
  return f ? f->source : std::string();
}

Step Runtime::request(std::size_t view, std::uint64_t frame, const Request& r) {
  const Step step = ++next_step;
  // Plays a fetch by the page. There is nothing to do after the answer, so no follow-up is passed;
  // the test reads the outcome under the step's number.
  later([this, view, frame, r, step] {
    View* v = views_.at(view);
    if (Frame* f = frame_of(view, frame); f && !v->state.closed)
      serve(v, f, r, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH, step, nullptr);
  });
  return step;
}

void Runtime::post_message(std::size_t view, std::uint64_t frame, const std::string& json) {
  later([this, view, frame, json] {
    View* v = views_.at(view);
    Frame* f = frame_of(view, frame);
    if (!f || f->destroyed || v->state.closed) return;
    auto* args = make<MessageArgs>("WebMessageReceived's arguments");
    args->accepts = {IID_ICoreWebView2WebMessageReceivedEventArgs};
    // Taken as the step runs, after any navigation queued before it.
    args->source = f->source;
    args->json = json;
    if (f == v->top)
      v->message.raise<ICoreWebView2WebMessageReceivedEventHandler>(
          "a WebMessageReceived handler", static_cast<ICoreWebView2*>(v),
          static_cast<ICoreWebView2WebMessageReceivedEventArgs*>(args));
    else
      f->message.raise<ICoreWebView2FrameWebMessageReceivedEventHandler>(
          "a frame's WebMessageReceived handler", static_cast<ICoreWebView2Frame*>(f),
          static_cast<ICoreWebView2WebMessageReceivedEventArgs*>(args));
  });
}

void raise_new_window(View* v, const std::string& uri, bool user) {
  if (v->state.closed) return;
  auto* args = rt().make<NewWindowArgs>("NewWindowRequested's arguments");
  args->accepts = {IID_ICoreWebView2NewWindowRequestedEventArgs};
  args->uri = uri;
  args->user = user;
  v->new_window.raise<ICoreWebView2NewWindowRequestedEventHandler>(
      "a NewWindowRequested handler", static_cast<ICoreWebView2*>(v),
      static_cast<ICoreWebView2NewWindowRequestedEventArgs*>(args));
  // Recorded after the handlers, and also when none is registered; the entry then says not
  // handled.
  rt().new_windows_.emplace_back(uri, args->handled != FALSE);
}

void Runtime::new_window(std::size_t view, const std::string& uri, bool user) {
  later([this, view, uri, user] { raise_new_window(views_.at(view), uri, user); });
}

Step Runtime::key(std::size_t view, UINT virtual_key) {
  const Step step = ++next_step;
  later([this, view, virtual_key, step] {
    View* v = views_.at(view);
    if (v->state.closed) return;
    auto* args = make<KeyArgs>("AcceleratorKeyPressed's arguments");
    args->accepts = {IID_ICoreWebView2AcceleratorKeyPressedEventArgs};
    args->key = virtual_key;
    // Raised on the controller, where the runtime has this event, not on the view.
    v->controller->keys.raise<ICoreWebView2AcceleratorKeyPressedEventHandler>(
        "an AcceleratorKeyPressed handler", static_cast<ICoreWebView2Controller*>(v->controller),
        static_cast<ICoreWebView2AcceleratorKeyPressedEventArgs*>(args));
    if (args->handled) keys_handled_.insert(step);
  });
  return step;
}

Step Runtime::context_menu(std::size_t view, const std::vector<std::string>& items) {
  const Step step = ++next_step;
  later([this, view, items, step] {
    View* v = views_.at(view);
    if (v->state.closed) return;
    BOOL menus = TRUE;
    // The default is TRUE, so a menu appears unless the adapter switched it off. When it did,
    // there is no event either and `menu_left` stays empty.
    v->settings->get("AreDefaultContextMenusEnabled", &menus);
    if (!menus) return;  // no menu at all
    auto* args = make<MenuArgs>("ContextMenuRequested's arguments");
    args->accepts = {IID_ICoreWebView2ContextMenuRequestedEventArgs};
    args->items = make<MenuItems>("a context menu's items");
    args->items->accepts = {IID_ICoreWebView2ContextMenuItemCollection};
    for (const auto& name : items) {
      auto* item = make<MenuItem>("the context menu item " + name);
      item->accepts = {IID_ICoreWebView2ContextMenuItem};
      item->item = name;
      args->items->items.push_back(item);
    }
    if (config.webview_level >= 11)
      v->menu.raise<ICoreWebView2ContextMenuRequestedEventHandler>(
          "a ContextMenuRequested handler", static_cast<ICoreWebView2*>(v),
          static_cast<ICoreWebView2ContextMenuRequestedEventArgs*>(args));
    // Reads the collection after the handlers, so the items they removed are missing. Below level
    // 11 no event is raised and all items are left.
    auto& left = menus_[step];
    if (!args->handled)
      for (MenuItem* item : args->items->items) left.push_back(item->item);
  });
  return step;
}

void Runtime::process_failed(std::size_t view, COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  later([this, view, kind] {
    View* v = views_.at(view);
    if (v->state.closed) return;
    auto* args = make<FailedArgs>("ProcessFailed's arguments");
    args->accepts = {IID_ICoreWebView2ProcessFailedEventArgs};
    args->kind = kind;
    v->failed.raise<ICoreWebView2ProcessFailedEventHandler>("a ProcessFailed handler", static_cast<ICoreWebView2*>(v),
                                                            static_cast<ICoreWebView2ProcessFailedEventArgs*>(args));
  });
}

// Each view is told, then the environment.
void crash_browser(Environment* env) {
  // Views that are already closed are skipped, and each open one loses its played page before its
  // handler hears of the failure, so nothing that was queued for it acts any more.
  if (env->browser_gone) return;
  for (View* v : env->views) {
    if (v->state.closed) continue;
    v->played_doc.clear();
    auto* args = rt().make<FailedArgs>("ProcessFailed's arguments");
    args->accepts = {IID_ICoreWebView2ProcessFailedEventArgs};
    args->kind = COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
    v->failed.raise<ICoreWebView2ProcessFailedEventHandler>("a ProcessFailed handler", static_cast<ICoreWebView2*>(v),
                                                            static_cast<ICoreWebView2ProcessFailedEventArgs*>(args));
  }
  env->end_browser(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED);
}

void Runtime::browser_crash() {
  later([this] {
    // Reaches every environment of the run; those whose browser has already ended return at once.
    for (Environment* env : environments_list) crash_browser(env);
  });
}

void Runtime::view_closed(View* v) {
  Environment* env = v->environment;
  // A single open view keeps the browser running. The caller has marked its own view closed before
  // this, so the last one finds none open.
  for (View* other : env->views)
    if (!other->state.closed) return;
  env->end_browser(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_NORMAL);
}

ViewState Runtime::view(std::size_t index) {
  View* v = views_.at(index);
  // The settings and the process id live elsewhere and are filled in for each copy; in the stored
  // state those two fields stay unset.
  ViewState s = v->state;
  s.settings = v->settings->values;
  s.browser_pid = browser_pid(v);
  return s;
}

// ---- a program's run -----------------------------------------------------------------------
// A program run against the double (the smoke program's run of the product)
// sets LUMO_WV2_DOUBLE_PAGE to a report address <base>. The double then also
// plays, as honestly as a stand-in can:
// - the browser process and each view's renderer as real processes (the
//   test helper beside this module, asleep; a renderer is started as the
//   browser's child with "--type=renderer" on its command line), so a test
//   can end them by id; their end is told as the runtime tells it
//   (ProcessFailed, then BrowserProcessExited for the browser);
// - the backend's page as the smoke program's script makes it behave: a
//   document loaded from a web address reports to <base>/post when it
//   loads, each character typed into the view's window and each change of
//   the view's size; its timer asks for <base>/opened?how=timer without a
//   gesture, and a click into the view asks for <base>/opened?how=click.

std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Reports go out in order from a thread of their own, as a page's fetches
// leave the browser without holding up its window.
class Reports {
 public:
  void send(std::string body) {
    std::lock_guard lock(m_);
    queue_.push_back(std::move(body));
    // The thread starts with the first report, so a run that is not played has none. It is
    // detached and does not end by itself.
    if (!started_) {
      started_ = true;
      std::thread([this] { drain(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  void drain() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    for (;;) {
      std::string body;
      {
        // The lock covers only the taking of one report. It is released before the network is
        // touched, so `send` on the window's thread does not wait for a slow receiver.
        std::unique_lock lock(m_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        body = std::move(queue_.front());
        queue_.pop_front();
      }
      post(body);
    }
  }
  // One POST to <base>/post on a loopback address ("http://127.0.0.1:<port>").
  static void post(const std::string& body) {
    const std::string& base = rt().page_base;
    const auto colon = base.rfind(':');
    if (base.rfind("http://", 0) != 0 || colon == std::string::npos || colon < 7) return;
    const std::string host = base.substr(7, colon - 7);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = ::htons(static_cast<u_short>(std::atoi(base.c_str() + colon + 1)));
    // Takes a numeric IPv4 address alone; a host name fails here and the report is dropped. No
    // failure in this function is reported to anyone.
    if (::inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) return;
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return;
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      const std::string request = "POST /post HTTP/1.0\r\nHost: " + base.substr(7) +
                                  "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\n\r\n" + body;
      // One send may take only a part, so the loop goes on from where it stopped until all bytes
      // are out or the connection fails.
      for (std::size_t sent = 0; sent < request.size();) {
        const int n = ::send(s, request.data() + sent, static_cast<int>(request.size() - sent), 0);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      char answer[512];
      // Reads until the receiver closes the connection. The next report leaves only after that,
      // which keeps them in order at the receiver too.
      while (::recv(s, answer, sizeof answer, 0) > 0) {}
    }
    ::closesocket(s);
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool started_ = false;
};

Reports& reports() {
  static auto* r = new Reports;  // its thread outlives every static
  return *r;
}

void page_report(View* v, const char* kind, const std::string& extra) {
  // Silent unless a page is being played in this view, so the callers need not ask. `extra` is
  // inserted as it stands and must begin with its own comma, as ",\"key\":..." does.
  if (!rt().playing || v->played_doc.empty()) return;
  const RECT& b = v->state.bounds;
  // GetFocus knows the calling thread's windows only, so this must run on the thread that owns the
  // view's window.
  const bool focus = v->state.child && ::GetFocus() == v->state.child;
  reports().send("{\"kind\":" + json_text(kind) + ",\"doc\":" + json_text(v->played_doc) +
                 ",\"w\":" + std::to_string(b.right - b.left) + ",\"h\":" + std::to_string(b.bottom - b.top) +
                 ",\"focus\":" + (focus ? "true" : "false") + extra + "}");
}

std::wstring helper_program() {
  // Its address leads to the module this code is in. Asking for the current program's module would
  // give the test program instead, which need not lie in the same folder.
  static const char anchor = 0;  // any address inside this module
  HMODULE self = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&anchor), &self);
  wchar_t path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(self, path, MAX_PATH);
  std::wstring folder(path, n);
  // Keeps everything up to and including the last separator. With none, npos + 1 wraps to 0 and
  // the folder is empty.
  folder.resize(folder.find_last_of(L"\\/") + 1);
  return folder + L"lumo-win-helper.exe";
}

void stand_in_ended(int id);

// A pool thread: the end goes to the loop (not counted among the runtime's
// steps: a test's own end of a process must not hold up the next run).
VOID CALLBACK stand_in_exited(PVOID id, BOOLEAN) {
  ::PostMessageW(rt().window_, Runtime::kStandInEnded, static_cast<WPARAM>(reinterpret_cast<INT_PTR>(id)), 0);
}

// A sleeping process, the child of `parent`'s process where that is given.
// Returns its number, or 0 when it cannot be started.
int start_stand_in(int parent, const wchar_t* arguments) {
  Runtime& r = rt();
  if (!r.job) {
    r.job = ::CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (r.job) ::SetInformationJobObject(r.job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  // Kept in a variable because CreateProcessW may write into the command line it is given.
  std::wstring command = L"\"" + helper_program() + L"\" sleep 600000 " + arguments;
  STARTUPINFOEXW start{};
  start.StartupInfo.cb = sizeof start;
  // No standard handles: the program's own (a pipe its parent reads, say)
  // must not be held open by its stand-ins.
  start.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  DWORD flags = CREATE_NO_WINDOW;
  std::vector<char> attributes;
  HANDLE parent_process = nullptr;
  if (const auto it = r.stand_ins.find(parent); it != r.stand_ins.end()) {
    // The first call fails by design and only tells the size the list needs; the second one sets
    // it up. The list keeps the address of `parent_process`, so that variable and the buffer live
    // outside this block, until the process has been made.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributes.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    parent_process = it->second.process;
    if (::InitializeProcThreadAttributeList(list, 1, 0, &size) &&
        ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_PARENT_PROCESS, &parent_process,
                                    sizeof parent_process, nullptr, nullptr)) {
      start.lpAttributeList = list;
      flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
  }
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &start.StartupInfo,
                        &info))
    return 0;
  ::CloseHandle(info.hThread);
  if (r.job) ::AssignProcessToJobObject(r.job, info.hProcess);
  const int id = ++r.next_stand_in;
  // The process handle is kept for ending and waiting on the process later; the thread handle is
  // of no use and was closed.
  r.stand_ins[id] = {info.hProcess, info.dwProcessId, false};
  // The number itself travels in the pointer argument, so the callback reads no memory that
  // `reset` could have freed. It fires once, on a pool thread, which passes the end on to the
  // loop.
  HANDLE wait = nullptr;
  ::RegisterWaitForSingleObject(&wait, info.hProcess, stand_in_exited,
                                reinterpret_cast<PVOID>(static_cast<INT_PTR>(id)), INFINITE, WT_EXECUTEONLYONCE);
  return id;
}

void stop_stand_in(int id) {
  const auto it = rt().stand_ins.find(id);
  if (it == rt().stand_ins.end() || it->second.expected) return;
  // Marked before the process is ended: the exit message this causes then finds it expected and is
  // not told as a crash.
  it->second.expected = true;
  ::TerminateProcess(it->second.process, 0);
  ::WaitForSingleObject(it->second.process, 2000);
}

bool stand_in_alive(int id) {
  const auto it = rt().stand_ins.find(id);
  // A wait of 0 only asks. WAIT_TIMEOUT means the process is still running; one the double has set
  // out to end counts as gone already.
  return it != rt().stand_ins.end() && !it->second.expected &&
         ::WaitForSingleObject(it->second.process, 0) == WAIT_TIMEOUT;
}

DWORD browser_pid(View* v) {
  const auto it = rt().stand_ins.find(v->environment->browser);
  // Without processes of its own the double names this one: never waited
  // for when the exit event is there.
  return it != rt().stand_ins.end() ? it->second.pid : ::GetCurrentProcessId();
}

// Something else ended a stand-in: the runtime tells of it.
void stand_in_ended(int id) {
  // Also reached with the number of a process that the double ended itself, or that `reset` has
  // forgotten; both stop here.
  const auto it = rt().stand_ins.find(id);
  if (it == rt().stand_ins.end() || it->second.expected) return;
  it->second.expected = true;
  for (Environment* env : rt().environments_list)
    if (env->browser == id) return crash_browser(env);
  for (View* v : rt().views_) {
    if (v->renderer != id || v->state.closed) continue;
    // Forgotten, so the next document loaded in this view starts a new renderer.
    v->renderer = 0;
    v->played_doc.clear();
    auto* args = rt().make<FailedArgs>("ProcessFailed's arguments");
    args->accepts = {IID_ICoreWebView2ProcessFailedEventArgs};
    args->kind = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
    v->failed.raise<ICoreWebView2ProcessFailedEventHandler>("a ProcessFailed handler", static_cast<ICoreWebView2*>(v),
                                                            static_cast<ICoreWebView2ProcessFailedEventArgs*>(args));
  }
}

void page_loaded(View* v, const std::string& uri) {
  if (!rt().playing && !rt().config.processes) return;
  // Done for each new top document, the shell's own pages included, so delayed steps of the page
  // before find another document or none.
  v->played_doc.clear();
  // A living renderer is kept from one document to the next; one that was never started or has
  // ended is replaced, as a child of the browser's process.
  if (!stand_in_alive(v->renderer)) v->renderer = start_stand_in(v->environment->browser, L"--type=renderer");
  if (!rt().playing) return;
  // Only pages from a web address are played; other schemes get a renderer but make no reports.
  if (uri.rfind("http://", 0) != 0 && uri.rfind("https://", 0) != 0) return;
  static int documents = 0;  // across views: a view made again starts no count of its own
  // The process id goes into the name so that documents of two runs of the program differ: the
  // second document of process 4242 is "doc-4242-2".
  v->played_doc = "doc-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++documents);
  // Must follow the assignment above, because `page_report` sends nothing while there is no
  // document.
  page_report(v, "hello");
  rt().later(
      [v, doc = v->played_doc] {
        if (v->played_doc == doc) raise_new_window(v, rt().page_base + "/opened?how=timer", false);
      },
      300);
}

// ---- the run -------------------------------------------------------------------------------

LRESULT CALLBACK Runtime::window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Runtime& r = rt();
  if (msg == kRun) {
    // The LPARAM is the pointer that `later` boxed, and `run` takes it over.
    r.run(reinterpret_cast<std::function<void()>*>(lp));
    return 0;
  }
  if (msg == kStandInEnded) {
    stand_in_ended(static_cast<int>(wp));
    return 0;
  }
  if (msg == kProbe) {
    // At depth 0 the probe was dispatched after its handler returned, as it should be. Above 0,
    // some loop is dispatching messages while `running_` has not come back.
    if (r.depth_ > 0)
      r.violation(std::string("a message loop ran inside ") + r.running_ + " (a modal window or a nested loop)");
    return 0;
  }
  if (msg == WM_TIMER) {
    ::KillTimer(hwnd, wp);
    // A Windows timer repeats until it is killed, hence the KillTimer above. The entry is taken
    // out under the lock, but the step runs after the lock is released, because `run` takes it
    // again.
    std::function<void()>* fn = nullptr;
    {
      std::lock_guard lock(r.mutex_);
      const auto it = r.timers_.find(wp);
      if (it == r.timers_.end()) return 0;
      fn = it->second;
      r.timers_.erase(it);
    }
    r.run(fn);
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

// Starts a new run. The order matters: handlers are released while the events that hold them still
// exist, the request bodies while their requests do, and then the objects go together with every
// list of plain pointers to them.
void Runtime::reset(const Config& c) {
  for (Event* e : events) e->clear();
  events.clear();
  for (auto& o : objects_)
    if (auto* req = dynamic_cast<ResourceRequest*>(o.get()); req && req->body) req->body->Release();
  objects_.clear();
  views_.clear();
  environments_list.clear();
  deferrals.clear();
  answers_.clear();
  cancelled_.clear();
  keys_handled_.clear();
  menus_.clear();
  new_windows_.clear();
  environments_ = browser_exits_ = 0;
  // The last run's processes go with it.
  for (auto& [id, p] : stand_ins) {
    // Marked as well as ended, although the map is emptied below; the exit messages still to come
    // find no entry.
    p.expected = true;
    ::TerminateProcess(p.process, 0);
  }
  stand_ins.clear();
  config = c;
  // Taken only now. Releasing handlers above may run the adapter's code, which can release objects
  // of the double and so record a violation, and `violation` takes this same lock. Anything
  // recorded that way is thrown out with the rest.
  std::lock_guard lock(mutex_);
  violations_.clear();
  // The next environment chooses its thread again, and until then calls are not checked.
  thread_ = 0;
  depth_ = 0;
  // Steps of the last run that its thread never got to are dropped with it.
  for (auto& [id, fn] : timers_) delete fn;
  timers_.clear();
  waiting_ = 0;
}

std::vector<std::string> Runtime::finish() {
  // To be called before `reset`, which destroys the evidence. It releases nothing itself, and a
  // second call would add the same findings again.
  for (const auto& o : objects_)
    if (o->refs > 0) violation(o->name + " is still referenced " + std::to_string(o->refs) + " time(s)");
  int left = 0;
  for (Event* e : events) left += static_cast<int>(e->handlers.size());
  if (left) violation(std::to_string(left) + " event handler(s) were never removed");
  for (Deferral* d : deferrals)
    if (d->completed == 0) violation(d->name + " was never completed");
  return violations();
}

HRESULT Runtime::create_environment(PCWSTR folder, ICoreWebView2EnvironmentOptions* options,
                                    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  if (!done) return E_POINTER;
  // Says no at once, without calling the handler, in the same way as the version query below does.
  if (!config.runtime_installed) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  if (!thread_) {
    // The first environment after a `reset` fixes the run's thread and decides whether a page is
    // played. Later ones must come on that thread and keep the decision.
    thread_ = ::GetCurrentThreadId();
    window_ = nullptr;  // a run's own window, on its own thread
    wchar_t base[512];
    const DWORD n = ::GetEnvironmentVariableW(L"LUMO_WV2_DOUBLE_PAGE", base, 512);
    // 0 means the variable is not set. If the value does not fit, the call returns the size it
    // needs, which is above 512, and the run is not played.
    playing = n > 0 && n < 512;
    page_base = playing ? narrow(base) : std::string();
  } else {
    on_thread("CreateCoreWebView2EnvironmentWithOptions");
  }
  if (!window_) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = window_proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"LumoRuntimeDouble";
    // Static, since the class is registered once for the module and outlives the windows; a later
    // run makes only a new window.
    static const ATOM registered = ::RegisterClassW(&wc);
    (void)registered;
    // A message-only window: it receives posted messages and timers but is not shown or listed
    // among the top-level windows. All later steps depend on its thread dispatching messages.
    window_ = ::CreateWindowExW(0, L"LumoRuntimeDouble", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                ::GetModuleHandleW(nullptr), nullptr);
  }
  // What the options asked for is read now, as the runtime reads it.
  std::string arguments;
  if (options) {
    LPWSTR text = nullptr;
    if (SUCCEEDED(options->get_AdditionalBrowserArguments(&text)) && text) {
      arguments = narrow(text);
      ::CoTaskMemFree(text);
    }
  }
  // One browser process per user data folder: a new environment there
  // before the last one's process has let go of it meets a locked profile.
  for (Environment* before : environments_list)
    if (before->folder == narrow(folder) && before->browser_gone && !before->exit_told)
      violation("a new environment was made before the last browser process on its folder had exited");
  auto* env = make<Environment>("environment " + std::to_string(environments_));
  env->accepts = {IID_ICoreWebView2Environment};
  // Level 5 adds versions 2 to 5 together; anything lower offers the base interface alone, so the
  // adapter has no BrowserProcessExited event to wait for.
  if (config.environment_level >= 5)
    env->accepts.insert(env->accepts.end(), {IID_ICoreWebView2Environment2, IID_ICoreWebView2Environment3,
                                             IID_ICoreWebView2Environment4, IID_ICoreWebView2Environment5});
  env->folder = narrow(folder);
  // The browser's process starts with the environment, before any view, and its number is the
  // parent for the renderers.
  if (playing || config.processes) env->browser = start_stand_in(0, L"");
  ++environments_;
  environments_list.push_back(env);
  // Held until the step has run, because the caller may release its handler as soon as this
  // function returns.
  done->AddRef();
  later([this, env, done] {
    invoke("the environment's completion handler", [&] { done->Invoke(S_OK, env); });
    done->Release();
  });
  return S_OK;
}

}  // namespace

// For methods of the SDK's interfaces that the double does not play: the call is recorded under
// its name and fails. It stands outside the unnamed namespace so that code in other sources can
// link to it.
HRESULT unexpected_call(const char* interface_name, const char* method) {
  rt().violation(std::string("unexpected call of ") + interface_name + "::" + method);
  return E_NOTIMPL;
}

}  // namespace lumo::wv2double

extern "C" {

// The same runtime that the loader exports below use. The caller does not own it and must not
// delete it.
__declspec(dllexport) lumo::wv2double::Control* lumo_runtime_double() { return &lumo::wv2double::rt(); }

// Keeps the real loader's name and signature, so code that looks the function up in the module
// finds it. The browser folder has no influence here.
__declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateCoreWebView2EnvironmentWithOptions(PCWSTR browser_folder, PCWSTR user_data_folder,
                                             ICoreWebView2EnvironmentOptions* options,
                                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  (void)browser_folder;
  return lumo::wv2double::rt().create_environment(user_data_folder, options, done);
}

__declspec(dllexport) HRESULT STDAPICALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(PCWSTR browser_folder, LPWSTR* version) {
  (void)browser_folder;
  if (!version) return E_POINTER;
  if (!lumo::wv2double::rt().config.runtime_installed) {
    *version = nullptr;
    // The same error that making an environment gives, so both ways of noticing a missing runtime
    // agree. The version text is set to null beforehand, leaving the caller nothing to free.
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  *version = lumo::wv2double::co_string("0.0.0.0 (runtime double)");
  return S_OK;
}

}  // extern "C"

// The stand-ins end with the program that loaded the double, also where the
// job's kill on close is not to be had.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  // Runs while the module is being unloaded, so it only ends the processes and does not wait for
  // them. Those of earlier runs were already ended by `reset`.
  if (reason == DLL_PROCESS_DETACH)
    for (auto& [id, p] : lumo::wv2double::rt().stand_ins) ::TerminateProcess(p.process, 0);
  return TRUE;
}
