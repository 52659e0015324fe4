// The runtime double's own rules, each broken on purpose by a client that is
// not the adapter: a double that let these pass would let the adapter's
// tests pass on the same faults.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>
#include <wrl/client.h>

#include <functional>
#include <thread>

#include "control.hpp"

namespace {

using Microsoft::WRL::ComPtr;
using namespace std::chrono_literals;

lumo::wv2double::Control& runtime() { return *lumo_runtime_double(); }

// A completion or event handler answered by a function.
template <class Interface, class... Args>
class Handler final : public Interface {
 public:
  Handler(const IID& iid, std::function<HRESULT(Args...)> fn) : iid_(iid), fn_(std::move(fn)) {}
  // Answers for IUnknown and for the one interface id given at construction. Any other id gets a
  // null pointer and E_NOINTERFACE, as COM requires, so a caller never keeps a stale pointer.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == iid_) {
      *out = static_cast<Interface*>(this);
      // The pointer handed out is a counted reference, which the caller must release.
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local because the object may be deleted on the next line, after
    // which refs_ can no longer be read.
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  IID iid_;
  std::function<HRESULT(Args...)> fn_;
  // Starts at one, for whoever called new. The count is a plain integer, so a handler has to stay
  // on one thread.
  ULONG refs_ = 1;
};
// The caller spells out the interface and the Invoke argument types; only the callable's type is
// deduced.
template <class Interface, class... Args, class Fn>
ComPtr<Interface> handler(const IID& iid, Fn fn) {
  // The new object is put straight into the pointer's slot, which takes over its first reference
  // without an AddRef. Assigning the raw pointer instead would count to two, and the handler would
  // never be deleted.
  ComPtr<Interface> p;
  *p.ReleaseAndGetAddressOf() = new Handler<Interface, Args...>(iid, std::function<HRESULT(Args...)>(std::move(fn)));
  return p;
}

struct Client {
  HWND window = nullptr;
  ComPtr<ICoreWebView2Environment> environment;
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> webview;
  // Runs the thread's messages until the double is idle, or gives up after two seconds. It does
  // not say which happened, so client_run asserts on the result it was waiting for.
  void pump() {
    const auto end = std::chrono::steady_clock::now() + 2s;
    do {
      MSG msg;
      while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
      }
      // Asked only once the queue is empty. The wait below lasts at most 10 ms, so idleness is
      // noticed even when no further message arrives.
      if (runtime().idle()) return;
      ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    } while (std::chrono::steady_clock::now() < end);
  }
};

using CreateFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                          ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

// A client that makes a view as the documentation says, does `use` with it,
// then closes and lets go of everything; what the double found.
std::vector<std::string> client_run(const std::function<void(Client&)>& use) {
  // Every run starts from a reset double, so one case's findings cannot show up in the next.
  runtime().reset({});
  std::thread ui([&] {
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    Client c;
    c.window = ::CreateWindowExW(0, L"STATIC", L"client", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200, nullptr, nullptr,
                                 nullptr, nullptr);
    // GetModuleHandleW finds only a module that is already loaded; it does not load the DLL
    // itself.
    auto create = reinterpret_cast<CreateFn>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"WebView2Loader.dll"), "CreateCoreWebView2EnvironmentWithOptions")));
    // A failed ASSERT leaves only this lambda, skipping the cleanup below; client_run still joins
    // the thread and returns the findings.
    ASSERT_TRUE(create);
    create(nullptr, L"profile", nullptr,
           handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>(
               IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
               [&](HRESULT, ICoreWebView2Environment* env) {
                 // The argument is only lent for the call; the ComPtr assignment adds the
                 // reference that keeps it afterwards.
                 c.environment = env;
                 return S_OK;
               })
               .Get());
    c.pump();
    ASSERT_TRUE(c.environment);
    c.environment->CreateCoreWebView2Controller(
        c.window, handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>(
                      IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                      [&](HRESULT, ICoreWebView2Controller* controller) {
                        c.controller = controller;
                        return S_OK;
                      })
                      .Get());
    c.pump();
    ASSERT_TRUE(c.controller);
    c.controller->get_CoreWebView2(&c.webview);
    use(c);
    // Lets whatever `use` set going finish while the view is still open.
    c.pump();
    if (c.controller) c.controller->Close();
    c.webview.Reset();
    c.controller.Reset();
    c.environment.Reset();
    ::DestroyWindow(c.window);
  });
  ui.join();
  // Asked after the join, when the client's own releases have been made; earlier, references still
  // held would count as left over.
  return runtime().finish();
}

// Asks for "lumo://x" with `on_request` as the handler, removed afterwards.
void request_with(Client& c, std::function<HRESULT(ICoreWebView2WebResourceRequestedEventArgs*)> on_request) {
  EventRegistrationToken token{};
  c.webview->AddWebResourceRequestedFilter(L"lumo://*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  c.webview->add_WebResourceRequested(
      handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
              ICoreWebView2WebResourceRequestedEventArgs*>(
          IID_ICoreWebView2WebResourceRequestedEventHandler,
          [on_request](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) { return on_request(args); })
          .Get(),
      &token);
  lumo::wv2double::Request r;
  r.uri = "lumo://x/";
  runtime().request(0, 0, r);
  c.pump();
  // Removed only after the pump, since the request reaches the handler while messages run.
  c.webview->remove_WebResourceRequested(token);
}

TEST(WebView2RuntimeDouble, ACorrectClientLeavesNothingToReport) {
  EXPECT_THAT(client_run([](Client& c) {
                request_with(c, [](ICoreWebView2WebResourceRequestedEventArgs* args) {
                  ComPtr<ICoreWebView2Deferral> deferral;
                  args->GetDeferral(&deferral);
                  deferral->Complete();
                  return S_OK;
                });
              }),
              testing::IsEmpty());
}

// Each case breaks one rule inside an otherwise correct client_run. For example, the raw Release
// goes behind the ComPtr's back, so the later Reset gives the same reference back a second time;
// the raw AddRef leaves one that nobody returns.
TEST(WebView2RuntimeDouble, EachRuleFailsOnAWrongUse) {
  // Lives outside the handler so that the deferral can outlast the call that obtained it.
  ComPtr<ICoreWebView2Deferral> kept;
  const struct {
    const char* wrong_use;
    std::function<void(Client&)> use;
    const char* found;
  } cases[] = {
      {"a call from another thread", [](Client& c) { std::thread([&] { c.controller->put_IsVisible(FALSE); }).join(); },
       "on another thread"},
      {"one release too many", [](Client& c) { c.webview.Get()->Release(); }, "released once more"},
      {"a reference never released", [](Client& c) { c.webview.Get()->AddRef(); }, "still referenced"},
      {"a handler never removed",
       [](Client& c) {
         EventRegistrationToken token{};
         c.webview->add_ProcessFailed(
             handler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>(
                 IID_ICoreWebView2ProcessFailedEventHandler,
                 [](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*) { return S_OK; })
                 .Get(),
             &token);
       },
       "never removed"},
      {"a deferral completed twice",
       [](Client& c) {
         request_with(c, [](ICoreWebView2WebResourceRequestedEventArgs* args) {
           ComPtr<ICoreWebView2Deferral> deferral;
           args->GetDeferral(&deferral);
           deferral->Complete();
           deferral->Complete();
           return S_OK;
         });
       },
       "completed more than once"},
      {"a deferral never completed",
       [&kept](Client& c) {
         request_with(c, [&kept](ICoreWebView2WebResourceRequestedEventArgs* args) {
           args->GetDeferral(&kept);
           return S_OK;
         });
         // Gives the reference back without Complete, on the client's thread, so the missing
         // completion is the only fault.
         kept.Reset();
       },
       "never completed"},
      {"a nested message loop inside a handler",
       [](Client& c) {
         request_with(c, [](ICoreWebView2WebResourceRequestedEventArgs*) {
           MSG msg;
           while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
           return S_OK;
         });
       },
       "a message loop ran inside"},
      {"a call the runtime was not asked to play", [](Client& c) { c.webview->GoBack(); }, "unexpected call"},
      {"a call on a closed view",
       [](Client& c) {
         c.controller->Close();
         c.webview->Reload();
         // Emptied so that client_run does not close the controller a second time.
         c.controller.Reset();
       },
       "on a closed view"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.wrong_use);
    const auto found = client_run(k.use);
    // Contains, not an exact list: one wrong use may lead to further findings.
    EXPECT_THAT(found, testing::Contains(testing::HasSubstr(k.found)));
  }
}

}  // namespace
