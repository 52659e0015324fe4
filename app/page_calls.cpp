#include "app/page_calls.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>

#include "frontend/path_service.hpp"
#include "platform/base/log.hpp"
#include "platform/base/open_address.hpp"
#include "platform/base/process.hpp"
#include "platform/shell/call_body.hpp"
#include "platform/shell/event_channel.hpp"

namespace lumo::app {

using nlohmann::json;
using platform::ReplyKind;

PageCalls::PageCalls(platform::WebShell*& shell, platform::Executor& executor, AppFacts facts, OwnCommands commands)
    : shell_(shell), executor_(executor), facts_(std::move(facts)), commands_(std::move(commands)) {
  grants_.windows = {"main"};
  grants_.operations = frontend::granted_operations();
  (void)operations();  // built now: a name taken twice stops the start, not a later call
}

PageCalls::~PageCalls() { end_runs(); }

void PageCalls::end_runs() {
  std::lock_guard lock(runs_->mutex);
  runs_->ended = true;
  for (auto& [id, child] : runs_->children) (void)child->kill();
}

std::size_t PageCalls::running() const {
  std::lock_guard lock(runs_->mutex);
  return runs_->children.size();
}

namespace {

// Appends a line of a program's output while the stream has room; true once
// some of it was dropped.
bool append_bounded(std::string& text, const std::string& line) {
  if (text.size() >= kMaxRunOutputBytes) return true;
  const std::size_t room = kMaxRunOutputBytes - text.size();
  text.append(line, 0, std::min(line.size(), room));
  if (line.size() >= room) return true;
  text += '\n';
  return false;
}

// Pages send anything: an argument of another type reads as absent
// (json::value would throw out of the dispatcher instead).
std::string text_arg(const json& args, const char* key, const std::string& absent = {}) {
  const auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : absent;
}

Result<std::string> event_arg(const json& args) {
  std::string name = text_arg(args, "event");
  if (auto ok = frontend::check_event_name(name); !ok) return fail(ok.error());
  return name;
}

// What one emit may carry: it is copied to every listening document, and
// each document's queue holds at most kMaxDocumentBacklog.
Result<std::string> payload_text(const json& args) {
  const auto it = args.find("payload");
  auto text = (it != args.end() ? *it : json(nullptr)).dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() > platform::kMaxEventPayloadBytes)
    return fail("the payload of an event may be at most " + std::to_string(platform::kMaxEventPayloadBytes) +
                " bytes as JSON; this one is " + std::to_string(text.size()));
  return text;
}

}  // namespace

const PageCalls::Operations& PageCalls::operations() {
  static const Operations table = [] {
    Operations t;
    using Handler = Result<json> (PageCalls::*)(Invocation&);
    const auto add = [&t](const char* name, Handler handler) { t.add(name, handler); };
    const auto fact = [&t](const char* name, std::string AppFacts::*member) {
      t.add(name, [member](PageCalls& self, Invocation&) -> Result<json> { return json(self.facts_.*member); });
    };
    // The shell's own commands answer when their work ends, or not at all (a restart).
    add("start_update_download", &PageCalls::start_update_download);
    add("restart_to_update", &PageCalls::restart_to_update);

    for (const char* name : {"event.listen", "app.add_listener"})
      t.add(name, [](PageCalls& self, Invocation& in) { return self.subscription(in, true); });
    for (const char* name : {"event.unlisten", "app.remove_listener"})
      t.add(name, [](PageCalls& self, Invocation& in) { return self.subscription(in, false); });
    add("event.emit", &PageCalls::emit);
    add("event.emit_to", &PageCalls::emit_to);

    fact("app.name", &AppFacts::name);
    fact("app.version", &AppFacts::version);
    fact("app.identifier", &AppFacts::identifier);
    fact("app.shell_version", &AppFacts::version);
    fact("app.package_kind", &AppFacts::package_kind);
    t.add("app.supports_multiple_windows", [](PageCalls&, Invocation&) -> Result<json> { return json(true); });

    // The shell's window operations and the path service take their namespaces whole.
    t.add_namespace("window", &PageCalls::window_operation);
    t.add_namespace("webview", &PageCalls::window_operation);
    t.add_namespace("path", &PageCalls::path_operation);
    for (const auto& name : PageServices::operations()) add(name.c_str(), &PageCalls::service_operation);

    add("process.open", &PageCalls::open);
    add("process.run", &PageCalls::run);
    return t;
  }();
  return table;
}

void PageCalls::handle(platform::IncomingCall call, platform::Reply reply) {
  const auto decision = frontend::decide(grants_, {call.window, call.origin, call.command, call.key_ok});
  if (decision.verdict == frontend::Verdict::Drop) {
    // Both texts are the page's: one line each, never long.
    const std::string line = "orkano-lumo: dropped a page call without this run's key: " +
                             platform::log_safe(call.command) + " from " + platform::log_safe(call.origin);
    platform::log_line(line);
    reply(ReplyKind::Dropped, nullptr);
    return;
  }
  if (decision.verdict == frontend::Verdict::Refuse) {
    reply(ReplyKind::Err, decision.error);
    return;
  }
  if (call.args_too_deep) {
    reply(ReplyKind::Err, "the arguments of " + call.command + " are nested more than " +
                              std::to_string(platform::kMaxCallNesting) + " levels deep");
    return;
  }

  Invocation in{call, reply};
  const auto* handler = operations().find(call.command);
  auto result = handler ? (*handler)(*this, in) : Result<json>(fail(frontend::not_found_text(call.command)));
  if (in.answered) return;
  if (result) reply(ReplyKind::Ok, std::move(result.value()));
  else reply(ReplyKind::Err, result.error());
}

Result<json> PageCalls::start_update_download(Invocation& in) {
  if (!commands_.start_update_download) return fail(frontend::not_found_text(in.call.command));
  auto started = executor_.spawn([run = commands_.start_update_download, reply = in.reply](std::stop_token) {
    std::optional<Result<void>> r;
    try {
      r.emplace(run());
    } catch (const std::exception& e) {
      r.emplace(fail(e.what()));
    }
    if (*r) reply(ReplyKind::Ok, nullptr);
    else reply(ReplyKind::Err, r->error());
  });
  if (!started) return fail(started.error());
  in.answered = true;
  return json(nullptr);
}

Result<json> PageCalls::restart_to_update(Invocation& in) {
  if (!commands_.restart_to_update) return fail(frontend::not_found_text(in.call.command));
  // Answered by the restart itself: this copy ends.
  in.answered = true;
  commands_.restart_to_update();
  return json(nullptr);
}

Result<json> PageCalls::subscription(Invocation& in, bool add) {
  const json& args = in.call.args;
  auto event = event_arg(args);
  if (!event) return fail(event.error());
  const auto handler = args.find("handler");
  if (handler == args.end() || !handler->is_number_unsigned()) return fail("missing argument `handler`");
  const auto id = handler->get<std::uint64_t>();
  // The calling document's own channel: handler ids are only unique within it.
  const std::string channel = text_arg(args, "channel");
  if (channel.empty()) return fail("missing argument `channel`");
  const auto& c = in.call;
  auto done = add ? shell_->subscribe(c.view, c.origin, channel, *event, id)
                  : shell_->unsubscribe(c.view, c.origin, channel, *event, id);
  if (!done) return fail(done.error());
  return add ? json(id) : json(nullptr);
}

Result<json> PageCalls::emit(Invocation& in) {
  auto event = event_arg(in.call.args);
  if (!event) return fail(event.error());
  auto payload = payload_text(in.call.args);
  if (!payload) return fail(payload.error());
  shell_->emit(*event, std::move(payload.value()));
  return json(nullptr);
}

Result<json> PageCalls::emit_to(Invocation& in) {
  const json& args = in.call.args;
  auto event = event_arg(args);
  if (!event) return fail(event.error());
  const auto target = args.find("target");
  if (target == args.end() || !target->is_string()) return fail("missing argument `target`");
  auto payload = payload_text(args);
  if (!payload) return fail(payload.error());
  shell_->emit_to(*target, *event, std::move(payload.value()));
  return json(nullptr);
}

Result<json> PageCalls::window_operation(Invocation& in) {
  const auto& c = in.call;
  return shell_->window_call(text_arg(c.args, "label", c.window), c.command, c.args);
}

Result<json> PageCalls::path_operation(Invocation& in) {
  return frontend::path_call(in.call.command, in.call.args, facts_.identifier);
}

Result<json> PageCalls::service_operation(Invocation& in) {
  const auto& c = in.call;
  if (!services_) return fail(frontend::not_found_text(c.command));
  return services_->call({c.view, c.document, c.origin}, c.window, c.command, c.args);
}

Result<json> PageCalls::open(Invocation& in) {
  const std::string address = text_arg(in.call.args, "path");
  if (!frontend::open_allowed(address)) return fail("the address `" + address + "` is not allowed to be opened");
  // Handing the address to the desktop's handler is the job here.
  if (auto opened = platform::open_address(address); !opened) return fail(opened.error());
  return json(nullptr);
}

Result<json> PageCalls::run(Invocation& in) {
  const json& args = in.call.args;
  const auto list = args.find("args");
  std::vector<std::string> argv;
  if (list != args.end() && list->is_array()) {
    for (const auto& a : *list) {
      if (!a.is_string()) return fail("`args` must hold strings");
      argv.push_back(a.get<std::string>());
    }
  }
  const std::string name = text_arg(args, "program");
  const auto flag = args.find("sidecar");
  const bool sidecar = flag != args.end() && flag->is_boolean() && flag->get<bool>();
  if (auto ok = frontend::check_run_scope(name, sidecar, argv); !ok) return fail(ok.error());
  auto command = platform::Command::sidecar(facts_.backend_program);
  if (!command) return fail(command.error());
  command->args(argv);
  // Started here, so the count is exact and every child is known before
  // anything waits on it.
  std::uint64_t id = 0;
  platform::Spawned spawned;
  {
    std::lock_guard lock(runs_->mutex);
    if (runs_->ended) return fail("the shell is exiting");
    if (runs_->children.size() >= kMaxConcurrentRuns)
      return fail("the pages already run " + std::to_string(kMaxConcurrentRuns) +
                  " programs, as many as they may at once");
    auto started = command->spawn();
    if (!started) return fail(started.error());
    spawned = std::move(started.value());
    id = runs_->next++;
    runs_->children.emplace(id, std::move(spawned.child));
  }
  in.answered = true;
  auto waited = executor_.spawn([events = spawned.events, runs = runs_, id, reply = in.reply](std::stop_token) {
    std::string out, err;
    bool cut = false;
    std::optional<std::int32_t> code, signal;
    try {
      while (auto e = events->next()) {
        if (e->kind == platform::ProcessEvent::Kind::Stdout) cut |= append_bounded(out, e->text);
        else if (e->kind == platform::ProcessEvent::Kind::Stderr) cut |= append_bounded(err, e->text);
        else if (e->kind == platform::ProcessEvent::Kind::Terminated) code = e->code, signal = e->signal;
      }
    } catch (const std::exception& e) {
      {
        std::lock_guard lock(runs->mutex);
        if (auto it = runs->children.find(id); it != runs->children.end()) (void)it->second->kill();
        runs->children.erase(id);
      }
      return reply(ReplyKind::Err, e.what());
    }
    {
      std::lock_guard lock(runs->mutex);
      runs->children.erase(id);
    }
    reply(ReplyKind::Ok, json{{"code", code ? json(*code) : json(nullptr)},
                              {"signal", signal ? json(*signal) : json(nullptr)},
                              {"stdout", std::move(out)},
                              {"stderr", std::move(err)},
                              {"truncated", cut}});
  });
  if (!waited) {
    std::lock_guard lock(runs_->mutex);
    if (auto it = runs_->children.find(id); it != runs_->children.end()) (void)it->second->kill();
    runs_->children.erase(id);
    in.answered = false;
    return fail(waited.error());
  }
  return json(nullptr);
}

}  // namespace lumo::app
