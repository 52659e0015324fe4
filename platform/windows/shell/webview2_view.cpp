// The view of a WebView2 controller in a window of the host: navigation,
// messages, bounds, focus and close, the window it follows, and the settings
// a new view starts with.
#include "platform/windows/shell/webview2_view.hpp"

#include <objbase.h>
#include <commctrl.h>

#include <cwctype>

#include "platform/base/log.hpp"
#include "platform/windows/base/wide.hpp"

namespace lumo::platform::windows::webview2 {

namespace {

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
        case WM_MOVING: self->controller_->NotifyParentWindowPositionChanged(); break;
        default: break;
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

}  // namespace

std::unique_ptr<EngineView> make_view(HWND parent, ComPtr<ICoreWebView2Controller> controller,
                                      ComPtr<ICoreWebView2> webview, std::shared_ptr<std::atomic<bool>> alive,
                                      std::shared_ptr<FrameTable> frames, std::shared_ptr<Registrations> handlers) {
  return std::make_unique<Webview2View>(parent, std::move(controller), std::move(webview), std::move(alive),
                                        std::move(frames), std::move(handlers));
}

ProcessFailure failure_kind(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED: return ProcessFailure::Browser;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED: return ProcessFailure::Renderer;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE: return ProcessFailure::RendererUnresponsive;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED: return ProcessFailure::FrameRenderer;
    default: return ProcessFailure::Other;
  }
}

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

bool apply_features(ICoreWebView2* webview, const BrowserFeatures& f) {
  ComPtr<ICoreWebView2Settings> settings;
  if (FAILED(webview->get_Settings(&settings)) || !settings) return false;
  ComPtr<ICoreWebView2_11> webview11;
  const bool filter =
      !f.context_menus &&
      SUCCEEDED(webview->QueryInterface(IID_ICoreWebView2_11, reinterpret_cast<void**>(webview11.GetAddressOf())));
  settings->put_IsWebMessageEnabled(TRUE);
  settings->put_AreDevToolsEnabled(f.devtools);
  settings->put_AreDefaultContextMenusEnabled(f.context_menus || filter);
  settings->put_IsStatusBarEnabled(f.status_bar);
  settings->put_IsZoomControlEnabled(f.zoom);
  ComPtr<ICoreWebView2Settings3> settings3;
  if (SUCCEEDED(
          settings->QueryInterface(IID_ICoreWebView2Settings3, reinterpret_cast<void**>(settings3.GetAddressOf()))))
    settings3->put_AreBrowserAcceleratorKeysEnabled(f.accelerator_keys);
  ComPtr<ICoreWebView2Settings5> settings5;
  if (SUCCEEDED(
          settings->QueryInterface(IID_ICoreWebView2Settings5, reinterpret_cast<void**>(settings5.GetAddressOf()))))
    settings5->put_IsPinchZoomEnabled(f.zoom);
  return filter;
}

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

void log_view(ICoreWebView2Environment* env, ICoreWebView2* webview, bool source_kinds) {
  std::string version = "unknown";
  LPWSTR text = nullptr;
  if (env && SUCCEEDED(env->get_BrowserVersionString(&text)) && text) version = from_wide(text);
  if (text) ::CoTaskMemFree(text);
  UINT32 pid = 0;
  if (FAILED(webview->get_BrowserProcessId(&pid))) pid = 0;
  platform::log_note("WebView2 runtime " + version + ", browser process " + std::to_string(pid) +
                     (source_kinds ? ", request filters with source kinds" : ", request filters without source kinds"));
}

}  // namespace lumo::platform::windows::webview2
