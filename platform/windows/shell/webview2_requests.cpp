// Resource requests of a WebView2 view: the head, the body read 1 MiB per
// turn of the loop and never past the core's limit, and the answer through
// the request's deferral.
#include "platform/windows/shell/webview2_requests.hpp"

#include <shlwapi.h>

#include <algorithm>

#include "platform/windows/base/wide.hpp"

namespace lumo::platform::windows::webview2 {
namespace {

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
      if (SUCCEEDED(it->GetCurrentHeader(&name, &value)))
        r.headers.emplace_back(take_co_string(name), take_co_string(value));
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
    auto body =
        adopt(::SHCreateMemStream(reinterpret_cast<const BYTE*>(r.body.data()), static_cast<UINT>(r.body.size())));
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

// Reads a turn's worth of `read`, and the rest from later turns of the
// loop; the request goes to the core once its body is in. A view that went
// meanwhile gets nothing more (its answer completes the deferral unanswered).
void read_body(std::shared_ptr<BodyRead> read, std::shared_ptr<std::atomic<bool>> alive,
               std::shared_ptr<ViewEvents> events, Respond respond, LoopQueue& later) {
  if (!*alive) return;
  if (!read->read_turn()) {
    later.post([read, alive, events, respond = std::move(respond), &later]() mutable {
      read_body(std::move(read), std::move(alive), std::move(events), std::move(respond), later);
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

}  // namespace

void watch_requests(ICoreWebView2* webview, Registrations& handlers, ComPtr<ICoreWebView2Environment> env,
                    const std::shared_ptr<std::atomic<bool>>& alive, const std::shared_ptr<ViewEvents>& events,
                    LoopQueue& later) {
  handlers.add(webview, &ICoreWebView2::add_WebResourceRequested, &ICoreWebView2::remove_WebResourceRequested,
               make_handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                            ICoreWebView2WebResourceRequestedEventArgs*>(
                   IID_ICoreWebView2WebResourceRequestedEventHandler,
                   [&later, alive, events, env](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                     if (!*alive || !events->resource_requested || !args) return S_OK;
                     ComPtr<ICoreWebView2WebResourceRequest> request;
                     if (FAILED(args->get_Request(&request)) || !request) return S_OK;
                     ComPtr<ICoreWebView2Deferral> deferral;
                     if (FAILED(args->GetDeferral(&deferral)) || !deferral) return S_OK;
                     auto answer = std::make_shared<RequestAnswer>(
                         ComPtr<ICoreWebView2WebResourceRequestedEventArgs>(args), std::move(deferral), env);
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
                     read_body(read, alive, events, std::move(respond), later);
                     return S_OK;
                   }));
}

}  // namespace lumo::platform::windows::webview2
