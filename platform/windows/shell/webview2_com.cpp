// The WebView2 adapter's COM objects of its own: strings handed out, the
// custom scheme registrations and the environment options.
#include "platform/windows/shell/webview2_com.hpp"

#include <objbase.h>

#include <algorithm>

#include "platform/windows/base/wide.hpp"

namespace lumo::platform::windows::webview2 {

using platform::EngineOptions;

// Strings handed out through COM are the callee's CoTaskMemAlloc copies.
LPWSTR co_copy(const std::wstring& s) {
  // One more than the length, for the terminator: "abc" takes 4 characters, 8 bytes. Null comes
  // back when memory runs out, and otherwise the receiver frees the copy.
  auto* out = static_cast<LPWSTR>(::CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  if (out) std::copy(s.c_str(), s.c_str() + s.size() + 1, out);
  return out;
}

// Takes ownership of s, which must not be used afterwards. Null gives an empty string.
std::string take_co_string(LPWSTR s) {
  if (!s) return {};
  std::string out = from_wide(s);
  ::CoTaskMemFree(s);
  return out;
}

namespace {

// Browser features a desktop program has no use for: Office viewers, the PDF
// viewer's own window and SmartScreen on a program's own pages.
constexpr wchar_t kBrowserArguments[] = L"--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection";

// Property accessors of the option objects below: out-parameters are checked,
// strings handed out are copies.
HRESULT get_text(const std::wstring& field, LPWSTR* value) {
  if (!value) return E_POINTER;
  *value = co_copy(field);
  // Null can only mean that the allocation failed, as even an empty string gets a buffer for its
  // terminator.
  return *value ? S_OK : E_OUTOFMEMORY;
}
// Null is stored as an empty string, so a later get_text still hands out a valid string.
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

// One custom scheme as the runtime reads it through COM. It holds wide copies of the
// registration's strings, so the SchemeRegistration need not outlive it. The count starts at 1 for
// whoever calls new, and the object deletes itself when the count reaches 0.
class CustomScheme final : public ICoreWebView2CustomSchemeRegistration, public RefCounted<CustomScheme> {
 public:
  explicit CustomScheme(const platform::SchemeRegistration& s)
      : name_(to_wide(s.scheme)), secure_(s.treat_as_secure), authority_(s.has_authority) {
    for (const auto& o : s.allowed_origins) origins_.push_back(to_wide(o));
  }
  virtual ~CustomScheme() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    // IUnknown is answered too, as COM requires of every object. The reference added here belongs
    // to the caller.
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
    // Each origin is a copy of its own, so the caller frees the strings as well as the array. With
    // no origins it gets a count of 0 and a null list, and still S_OK.
    return get_list(origins_, count, origins, [](const std::wstring& o) { return co_copy(o); });
  }
  HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32 count, LPCWSTR* origins) override {
    // A null list is accepted with a count of 0, which just clears the origins. The check comes
    // before the clear, so a refused call changes nothing.
    if (count && !origins) return E_POINTER;
    origins_.clear();
    // A null entry becomes an empty string; building a wstring from null would be undefined.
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
      // new leaves the count at 1 and adopt takes that reference over without adding one, so
      // schemes_ is the sole owner and the scheme goes when its entry does.
      schemes_.push_back(adopt<ICoreWebView2CustomSchemeRegistration>(new CustomScheme(s)));
    }
  }
  virtual ~EnvironmentOptions() = default;
  // Both base interfaces bring an IUnknown of their own. It is always answered from the same one,
  // because COM tells objects apart by comparing their IUnknown pointers. The casts matter: each
  // interface has its own address within the object, and a pointer to the wrong one would call
  // through the wrong method table.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ICoreWebView2EnvironmentOptions) {
      *out = static_cast<ICoreWebView2EnvironmentOptions*>(this);
    } else if (riid == IID_ICoreWebView2EnvironmentOptions4) {
      *out = static_cast<ICoreWebView2EnvironmentOptions4*>(this);
    } else {
      *out = nullptr;
      // Other interfaces, later option sets among them, are reported as not supported, with the
      // out-parameter already set to null.
      return E_NOINTERFACE;
    }
    add_ref();
    return S_OK;
  }
  // This pair overrides the methods of both interfaces, so references taken through either share
  // one count.
  ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
  ULONG STDMETHODCALLTYPE Release() override { return release(); }

  // The caller gets a copy to free; changing it does not change the options. The other text
  // getters here work the same way.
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
    // The list holds bare pointers, so each needs a reference of its own for the caller to
    // release. Without AddRef, the caller's release would use up the one schemes_ holds, and the
    // scheme would be deleted while still listed.
    return get_list(schemes_, count, list, [](const ComPtr<ICoreWebView2CustomSchemeRegistration>& r) {
      r->AddRef();
      return r.Get();
    });
  }
  HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(UINT32 count,
                                                         ICoreWebView2CustomSchemeRegistration** list) override {
    // As with the origins, a refused call leaves the present list as it was.
    if (count && !list) return E_POINTER;
    schemes_.clear();
    // Building a ComPtr from a bare pointer adds a reference, so the caller keeps its own and may
    // release it after the call.
    for (UINT32 i = 0; i < count; ++i) schemes_.emplace_back(list[i]);
    return S_OK;
  }

 private:
  std::wstring arguments_, language_;
  // The value comes from a macro and stands until the setter replaces it.
  std::wstring target_ = LUMO_WEBVIEW2_TARGET_VERSION;
  BOOL sso_ = FALSE;
  // Holds one reference to each scheme, given back when the list is cleared or the options object
  // is deleted.
  std::vector<ComPtr<ICoreWebView2CustomSchemeRegistration>> schemes_;
};

}  // namespace

// The options are read only during construction, so they may go once this returns. The result
// carries the object's first reference, and the object lives until the last holder, this pointer
// or the runtime, releases it.
ComPtr<ICoreWebView2EnvironmentOptions> make_environment_options(const EngineOptions& options) {
  return adopt<ICoreWebView2EnvironmentOptions>(
      static_cast<ICoreWebView2EnvironmentOptions*>(new EnvironmentOptions(options)));
}

}  // namespace lumo::platform::windows::webview2
