#pragma once
// The COM glue of the WebView2 adapter: reference counting, handlers answered
// by functions, the handlers' registrations, strings handed through COM, and
// the environment options object.
#include <windows.h>
#include <wrl/client.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "WebView2.h"
#include "platform/shell/engine.hpp"

namespace lumo::platform::windows::webview2 {

using Microsoft::WRL::ComPtr;

// Strings handed out through COM are the callee's CoTaskMemAlloc copies.
LPWSTR co_copy(const std::wstring& s);
// A string handed out through COM, as UTF-8, freed.
std::string take_co_string(LPWSTR s);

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

// The environment options: browser arguments, the custom schemes, and the
// runtime version the SDK was made for.
ComPtr<ICoreWebView2EnvironmentOptions> make_environment_options(const platform::EngineOptions& options);

}  // namespace lumo::platform::windows::webview2
