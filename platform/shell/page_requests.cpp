// Serving a page's requests: the assets, and the bridge's calls, admitted
// from the request's head before its body is read (grants, body limits,
// calls in flight), parsed (large bodies off the UI thread) and answered
// from the loop; and the requests and messages that open and acknowledge
// event channels.
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <thread>

#include "common/url.hpp"
#include "platform/base/log.hpp"
#include "platform/shell/call_body.hpp"
#include "platform/shell/shell_core.hpp"

namespace lumo::platform {
namespace {

using nlohmann::json;

// The request a document makes to open a streamed event channel; its answer
// stays open and carries that document's events, one batch per line.
constexpr char kChannelCommand[] = "event.channel";
// A streamed channel's document tells how many batches its listeners have been handed.
constexpr char kAckCommand[] = "event.ack";
// Channels carry what a document listens to: they are the event grant's.
constexpr char kListenCommand[] = "event.listen";
// A channel's request and an acknowledgement carry a key, a token and a count.
constexpr std::size_t kMaxTransportBodyBytes = 4096;
// A document asks once; a page asking without end gets no more than this.
constexpr std::size_t kMaxChannelsPerFrame = 16;

std::string scheme_of(const std::string& uri) {
  const auto sep = uri.find("://");
  return sep == std::string::npos ? std::string() : uri.substr(0, sep);
}

// The path of an address, without query and fragment ("/" when it has none).
std::string path_of(const std::string& uri) {
  const auto sep = uri.find("://");
  if (sep == std::string::npos) return "/";
  const auto start = uri.find('/', sep + 3);
  if (start == std::string::npos) return "/";
  const auto end = uri.find_first_of("?#", start);
  return uri.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The command a page call names: its address's path, without the slash.
std::string command_of(const std::string& uri) {
  const std::string path = path_of(uri);
  return percent_decode(path.starts_with("/") ? path.substr(1) : path);
}

std::string ipc_answer(ReplyKind kind, json value) {
  if (kind == ReplyKind::Dropped) return {};
  json answer = {{"ok", kind == ReplyKind::Ok}};
  answer[kind == ReplyKind::Ok ? "value" : "error"] = std::move(value);
  return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    default: return "Service Unavailable";
  }
}

ResourceResponse ipc_response(int status, const std::string& origin, std::string body,
                              const char* type = "application/json") {
  ResourceResponse r;
  r.status = status;
  r.reason = reason_of(status);
  r.headers = {{"Content-Type", type},
               // Only the document that asked may read its answer.
               {"Access-Control-Allow-Origin", origin},
               {"Cache-Control", "no-store"}};
  r.body = std::move(body);
  return r;
}

}  // namespace

std::optional<std::string> ResourceRequest::header(const std::string& name) const {
  const auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string wanted = lower(name);
  for (const auto& [n, v] : headers)
    if (lower(n) == wanted) return v;
  return std::nullopt;
}

// Something gave out before the request was answered (memory, mostly):
// refused, without an answer the page can read.
void ShellCore::serve_guarded(std::uint64_t view, ResourceRequest request, Respond respond, const OpenStream& stream) {
  auto answer = std::make_shared<Respond>(std::move(respond));
  bool failed = false;
  guarded("a request", [&] {
    try {
      serve_request(view, std::move(request), *answer, stream);
    } catch (...) {
      failed = true;
      throw;
    }
  });
  if (failed && *answer) guarded("a refusal", [&] { (*answer)(ipc_response(413, "null", "")); });
}

void ShellCore::serve_request(std::uint64_t view, ResourceRequest request, Respond respond, const OpenStream& stream) {
  const std::string scheme = scheme_of(request.uri);
  if (scheme == kIpcScheme) return serve_ipc(view, request, std::move(respond), stream);
  ResourceResponse r;
  const Asset* asset = scheme == kAssetScheme ? resolve_asset(settings_.assets, path_of(request.uri)) : nullptr;
  if (!asset) {
    r.status = 404;
    r.reason = "Not Found";
  } else {
    r.headers = {{"Content-Type", std::string(asset->mime)}};
    r.body = std::string(asset->bytes);
  }
  respond(std::move(r));
}

// What the core decided about a request from its head: the request carries
// it from the engine's first question to the body's arrival, and gives back
// its place among the page's calls in flight when it is dropped.
struct ShellCore::Admission final : RequestTicket {
  enum class Kind { NotAllowed, Refused, Busy, Call, Channel, Ack };
  Kind kind = Kind::NotAllowed;
  std::string origin, command, window;
  CallGate gate;
  int status = 200;  // for Refused
  std::shared_ptr<void> slot;  // the call's place in flight
};

// A call's place among its page's in flight, until it is answered or dropped.
struct ShellCore::Slot {
  std::shared_ptr<InFlight> page, shell;
  bool large = false;
  ~Slot() {
    page->calls.fetch_sub(1);
    if (large) {
      page->large.fetch_sub(1);
      shell->large.fetch_sub(1);
    }
  }
};

std::shared_ptr<ShellCore::Admission> ShellCore::admit(std::uint64_t view, const ResourceRequest& head) {
  auto a = std::make_shared<Admission>();
  // The engine sets Origin for the document that sent the request; a page
  // cannot choose it. Neither the body nor the view's address says who called.
  a->origin = head.header("Origin").value_or("null");
  a->command = command_of(head.uri);
  const Window* w = find(view);
  if (head.method != "POST" || !w || !settings_.on_call) return a;
  a->window = w->label;
  const auto gate = [&](const std::string& command) {
    if (!settings_.gate_call) return CallGate{CallGate::Verdict::Allow, {}, kMaxCallBodyBytes, false};
    return settings_.gate_call(a->window, a->origin, command);
  };
  const bool transport = a->command == kChannelCommand || a->command == kAckCommand;
  // The transport of events is the event grant's: a document that may not
  // listen gets no channel (and takes no other document's place).
  a->gate = gate(transport ? std::string(kListenCommand) : a->command);
  if (a->gate.verdict != CallGate::Verdict::Allow) {
    a->kind = Admission::Kind::Refused;
    a->status = a->command == kChannelCommand ? 403 : a->command == kAckCommand ? 204 : 200;
    return a;
  }
  if (transport) {
    a->kind = a->command == kChannelCommand ? Admission::Kind::Channel : Admission::Kind::Ack;
    a->gate.body_limit = kMaxTransportBodyBytes;
    return a;
  }
  // A page's calls in flight (by its view and origin, all that is known
  // before the body is read): a few, and one large body at a time.
  if (in_flight_.size() > 64)
    std::erase_if(in_flight_, [](const auto& e) { return e.second.use_count() == 1 && e.second->calls.load() == 0; });
  auto& page = in_flight_[{view, a->origin}];
  if (!page) page = std::make_shared<InFlight>();
  if (!shell_in_flight_) shell_in_flight_ = std::make_shared<InFlight>();
  const bool large = a->gate.large;
  if (page->calls.load() >= kMaxCallsInFlight ||
      (large && (page->large.load() >= kMaxLargeCallsInFlight ||
                 shell_in_flight_->large.load() >= kMaxLargeCallsInFlightPerShell))) {
    a->kind = Admission::Kind::Busy;
    return a;
  }
  page->calls.fetch_add(1);
  if (large) {
    page->large.fetch_add(1);
    shell_in_flight_->large.fetch_add(1);
  }
  auto slot = std::make_shared<Slot>();
  slot->page = page;
  slot->shell = shell_in_flight_;
  slot->large = large;
  a->slot = std::move(slot);
  a->kind = Admission::Kind::Call;
  return a;
}

BodyAdmission ShellCore::admit_request(std::uint64_t view, const ResourceRequest& head) {
  if (scheme_of(head.uri) != kIpcScheme) return {};
  auto a = admit(view, head);
  const std::size_t limit =
      a->kind == Admission::Kind::Call || a->kind == Admission::Kind::Channel || a->kind == Admission::Kind::Ack
          ? a->gate.body_limit
          : 0;
  return {limit, std::move(a)};
}

void ShellCore::serve_ipc(std::uint64_t view, ResourceRequest& request, Respond respond, const OpenStream& stream) {
  // Decided from the head, before the engine read the body; an engine that
  // did not ask has it decided now, the same way.
  std::shared_ptr<Admission> a = std::dynamic_pointer_cast<Admission>(request.ticket);
  if (!a) {
    a = admit(view, request);
    // Read already: held to the limit all the same.
    if ((a->kind == Admission::Kind::Call || a->kind == Admission::Kind::Channel || a->kind == Admission::Kind::Ack) &&
        request.body.size() > a->gate.body_limit)
      request.body_over = true;
  }
  request.ticket.reset();
  const std::string& origin = a->origin;
  switch (a->kind) {
    case Admission::Kind::NotAllowed: respond(ipc_response(405, origin, "")); return;
    case Admission::Kind::Refused:
      // Unread: a refused or unknown command costs its sender an answer, no more.
      respond(ipc_response(a->status, origin, a->status == 204 ? "" : ipc_answer(ReplyKind::Err, a->gate.error)));
      return;
    case Admission::Kind::Busy:
      respond(
          ipc_response(429, origin,
                       ipc_answer(ReplyKind::Err, "this page already waits for " + std::to_string(kMaxCallsInFlight) +
                                                      " answers, or for a large call's; try again when they come")));
      return;
    default: break;
  }
  if (request.body_over || request.body.size() > a->gate.body_limit) {
    respond(ipc_response(413, origin, too_large_answer(a->command, a->gate.body_limit)));
    return;
  }
  if (a->kind == Admission::Kind::Ack) {
    auto body = read_call_body(request.body, key_);
    // A streamed channel's acknowledgement names its token, from its own view and origin.
    const auto token = body.args.find("channel");
    const auto count = body.args.find("count");
    if (body.key_ok && token != body.args.end() && token->is_string() && count != body.args.end() &&
        count->is_number_unsigned())
      if (const auto document = channel_.document_of(view, origin, token->get<std::string>()))
        delivery_.acknowledge(*document, count->get<std::uint64_t>());
    respond(ipc_response(204, origin, ""));
    return;
  }
  if (a->kind == Admission::Kind::Channel) {
    // Transport, not an operation: granted with the event grant, and it needs
    // the run's key. An engine that cannot keep an answer open uses web
    // messages instead.
    if (!stream) {
      respond(ipc_response(404, origin, ""));
    } else if (!read_call_body(request.body, key_).key_ok) {
      dropped_lines_.write("dropped a page call without this run's key: " + log_safe(a->command) + " from " +
                           log_safe(origin));
      respond(ipc_response(204, origin, ""));
    } else {
      open_stream_channel(view, origin, stream, respond);
    }
    return;
  }
  // A large body is parsed off the UI thread; the call is dispatched from the
  // loop either way.
  if (a->gate.large) {
    run_off_ui([this, view, a, body = std::move(request.body), respond = std::move(respond)]() mutable {
      auto read = std::make_shared<CallBody>(read_call_body(body, key_));
      std::string().swap(body);
      post([this, view, a, read, respond = std::move(respond)]() mutable {
        dispatch(view, *a, std::move(*read), std::move(respond));
      });
    });
    return;
  }
  dispatch(view, *a, read_call_body(request.body, key_), std::move(respond));
}

void ShellCore::dispatch(std::uint64_t view, Admission& a, CallBody body, Respond respond) {
  const std::string origin = a.origin;
  if (body.key_ok && body.too_many) {
    respond(ipc_response(200, origin,
                         ipc_answer(ReplyKind::Err, "the arguments of " + a.command + " hold more than " +
                                                        std::to_string(kMaxCallValues) + " values")));
    return;
  }
  IncomingCall call;
  call.window = a.window;
  call.view = view;
  call.origin = origin;
  call.command = a.command;
  call.key_ok = body.key_ok;
  call.args_too_deep = body.too_deep;
  call.args = std::move(body.args);
  // The calling document, when it names its channel from its own view and origin.
  const auto t = call.args.find("channel");
  const bool names_channel = t != call.args.end() && t->is_string();
  if (names_channel)
    if (const auto document = channel_.document_of(view, origin, t->get<std::string>())) call.document = *document;

  // Answered from the loop, after the engine's handler has returned, whichever
  // thread replies. The call keeps its place in flight until then.
  struct State {
    std::atomic<bool> answered{false};
    Respond respond;
    std::shared_ptr<void> slot;
  };
  auto state = std::make_shared<State>();
  state->respond = std::move(respond);
  state->slot = std::move(a.slot);
  Reply reply = [this, origin, state](ReplyKind kind, nlohmann::json value) {
    if (state->answered.exchange(true)) return;
    std::string text = ipc_answer(kind, std::move(value));
    post([origin, kind, state, text = std::move(text)]() mutable {
      state->respond(ipc_response(kind == ReplyKind::Dropped ? 204 : 200, origin, std::move(text)));
      state->respond = nullptr;
      state->slot.reset();
    });
  };
  // The call runs from the loop once the engine's handler has returned: a
  // call may wait or open modal UI (a menu, a restart), which an engine
  // does not allow inside its own event handlers.
  host_->post([this, call = std::move(call), reply]() mutable {
    // A document that ended while its call waited gets nothing made for it.
    if (call.document != 0 && !channel_.has(call.document)) {
      reply(ReplyKind::Err, "the document that made this call is gone");
      return;
    }
    // Whatever the handler lets out answers the call as a failure.
    try {
      settings_.on_call(std::move(call), reply);
    } catch (const std::exception& e) {
      reply(ReplyKind::Err, std::string("the call failed: ") + e.what());
    } catch (...) {
      reply(ReplyKind::Err, "the call failed");
    }
  });
}

// One thread for the large bodies' parses: they hold no other call up.
void ShellCore::run_off_ui(std::function<void()> job) {
  std::lock_guard lock(worker_mutex_);
  if (worker_stopping_) return;
  worker_jobs_.push_back(std::move(job));
  if (!worker_.joinable())
    worker_ = std::thread([this] {
      std::unique_lock lock(worker_mutex_);
      for (;;) {
        worker_wake_.wait(lock, [this] { return worker_stopping_ || !worker_jobs_.empty(); });
        if (worker_stopping_) return;
        auto next = std::move(worker_jobs_.front());
        worker_jobs_.pop_front();
        lock.unlock();
        guarded("a call's parse", next);
        next = nullptr;
        lock.lock();
      }
    });
  worker_wake_.notify_one();
}

void ShellCore::stop_worker() {
  {
    std::lock_guard lock(worker_mutex_);
    worker_stopping_ = true;
    worker_jobs_.clear();
  }
  worker_wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

// A document asked for a streamed channel: its request is answered with a
// stream that stays open for as long as the document lives. The first line
// hands the document its token.
void ShellCore::open_stream_channel(std::uint64_t view, const std::string& origin, const OpenStream& stream,
                                    const Respond& respond) {
  // Each holds a socket pair: a page asking without end gets no more.
  if (!channel_.may_open(view, origin)) {
    respond(ipc_response(429, origin, ""));
    return;
  }
  const auto opened = channel_.open(view, origin);
  const std::uint64_t document = opened.document;
  auto pipe = stream(ipc_response(200, origin, "", "application/x-ndjson"),
                     [this, document] { guarded("a channel's end", [&] { delivery_.close(document); }); });
  if (!pipe) {
    channel_.close(document);
    respond(ipc_response(503, origin, ""));
    return;
  }
  delivery_.attach_stream(document, view, std::move(pipe), nlohmann::json{{"channel", opened.token}}.dump() + "\n");
}

// A message from one document: the engine says which frame sent it and the
// address of the document there. Only the bridge's two messages mean anything.
void ShellCore::on_web_message(std::uint64_t view, FrameId frame, const std::string& source, const std::string& json) {
  Window* w = find(view);
  if (!w || !w->view || !w->frames.count(frame) || json.size() > kMaxMessageBytes) return;
  const auto message = nlohmann::json::parse(json, nullptr, false);
  if (!message.is_object()) return;
  if (const auto ack = message.find("lumoAck"); ack != message.end()) {
    const auto document = message.find("document");
    if (!ack->is_number_unsigned() || document == message.end() || !document->is_number_unsigned()) return;
    // Only the frame that holds the channel can speak for it.
    if (!delivery_.carried_by(document->get<std::uint64_t>(), view, frame)) return;
    delivery_.acknowledge(document->get<std::uint64_t>(), ack->get<std::uint64_t>());
    return;
  }
  const auto asks = message.find("lumoChannel");
  if (asks == message.end() || *asks != true) return;
  // Its own answer is matched by this; anything else is not echoed.
  const auto request = message.find("request");
  const std::string correlation =
      request != message.end() && request->is_string() && request->get<std::string>().size() <= 64
          ? request->get<std::string>()
          : std::string();
  // The origin is the engine's record of the sender, never the message's.
  const std::string origin = common::origin_of(source);
  // Only documents that may listen get a channel.
  if (settings_.gate_call) {
    const CallGate gate = settings_.gate_call(w->label, origin, kListenCommand);
    if (gate.verdict != CallGate::Verdict::Allow) {
      w->view->post_web_message(frame,
                                nlohmann::json{{"request", correlation}, {"error", gate.error}, {"refused", true}}.dump(
                                    -1, ' ', false, nlohmann::json::error_handler_t::replace));
      return;
    }
  }
  if (!read_call_body(json, key_).key_ok) {
    dropped_lines_.write("dropped a channel request without this run's key from " + log_safe(origin));
    return;
  }
  open_message_channel(*w, frame, origin, correlation);
}

// The channel belongs to the document now in `frame`: its answer and its
// batches go down that frame's pipe only, and it ends with that document.
void ShellCore::open_message_channel(Window& w, FrameId frame, const std::string& origin, const std::string& request) {
  nlohmann::json answer = {{"request", request}};
  if (delivery_.documents_in(w.id, frame) >= kMaxChannelsPerFrame) {
    answer["error"] = "too many event channels in this document";
    w.view->post_web_message(frame, answer.dump());
    return;
  }
  // The same caps per view and origin as streamed channels.
  if (!channel_.may_open(w.id, origin)) {
    answer["error"] = "too many event channels are open in this window";
    w.view->post_web_message(frame, answer.dump());
    return;
  }
  const auto opened = channel_.open(w.id, origin);
  delivery_.attach_pipe(opened.document, w.id, frame);
  answer["channel"] = opened.token;
  answer["document"] = opened.document;
  if (!w.view->post_web_message(frame, answer.dump())) delivery_.close(opened.document);
}

}  // namespace lumo::platform
