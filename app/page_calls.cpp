#include "app/page_calls.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>

#include "frontend/path_service.hpp"
#include "platform/call_body.hpp"
#include "platform/event_channel.hpp"
#include "platform/open_address.hpp"
#include "platform/process.hpp"

namespace lumo::app {

using nlohmann::json;
using platform::ReplyKind;

PageCalls::PageCalls(platform::WebShell*& shell, platform::Executor& executor, AppFacts facts, OwnCommands commands)
    : shell_(shell), executor_(executor), facts_(std::move(facts)), commands_(std::move(commands)) {
  grants_.windows = {"main"};
  grants_.operations = frontend::granted_operations();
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

}  // namespace

void PageCalls::handle(platform::IncomingCall call, platform::Reply reply) {
  const auto decision = frontend::decide(grants_, {call.window, call.origin, call.command, call.key_ok});
  if (decision.verdict == frontend::Verdict::Drop) {
    // Both texts are the page's: one line each, never long.
    const std::string line = "orkano-lumo: dropped a page call without this run's key: " +
                             platform::log_safe(call.command) + " from " + platform::log_safe(call.origin) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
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

  if (call.command == "start_update_download") {
    if (!commands_.start_update_download) {
      reply(ReplyKind::Err, frontend::not_found_text(call.command));
      return;
    }
    auto started = executor_.spawn([run = commands_.start_update_download, reply](std::stop_token) {
      std::optional<Result<void>> r;
      try {
        r.emplace(run());
      } catch (const std::exception& e) {
        r.emplace(fail(e.what()));
      }
      if (*r) reply(ReplyKind::Ok, nullptr);
      else reply(ReplyKind::Err, r->error());
    });
    if (!started) reply(ReplyKind::Err, started.error());
    return;
  }
  if (call.command == "restart_to_update") {
    if (!commands_.restart_to_update) {
      reply(ReplyKind::Err, frontend::not_found_text(call.command));
      return;
    }
    commands_.restart_to_update();
    return;
  }

  bool answered = false;
  auto result = run_service(call, answered, reply);
  if (answered) return;
  if (result) reply(ReplyKind::Ok, std::move(result.value()));
  else reply(ReplyKind::Err, result.error());
}

Result<json> PageCalls::run_service(const platform::IncomingCall& call, bool& answered, const platform::Reply& reply) {
  const std::string& op = call.command;
  const json& args = call.args;
  platform::WebShell& shell = *shell_;
  // Pages send anything: an argument of another type reads as absent
  // (json::value would throw out of the dispatcher instead).
  const auto text_arg = [&](const char* key, const std::string& absent = {}) {
    const auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : absent;
  };
  const auto event_arg = [&]() -> Result<std::string> {
    const std::string name = text_arg("event");
    if (auto ok = frontend::check_event_name(name); !ok) return fail(ok.error());
    return name;
  };
  const auto handler_arg = [&]() -> Result<std::uint64_t> {
    const auto it = args.find("handler");
    if (it == args.end() || !it->is_number_unsigned()) return fail("missing argument `handler`");
    return it->get<std::uint64_t>();
  };
  const auto payload_arg = [&]() { return args.contains("payload") ? args["payload"] : json(nullptr); };

  if (op == "event.listen" || op == "app.add_listener" || op == "event.unlisten" || op == "app.remove_listener") {
    auto event = event_arg();
    if (!event) return fail(event.error());
    auto handler = handler_arg();
    if (!handler) return fail(handler.error());
    // The calling document's own channel: handler ids are only unique within it.
    const std::string channel = text_arg("channel");
    if (channel.empty()) return fail("missing argument `channel`");
    const bool add = op == "event.listen" || op == "app.add_listener";
    auto done = add ? shell.subscribe(call.view, call.origin, channel, *event, *handler)
                    : shell.unsubscribe(call.view, call.origin, channel, *event, *handler);
    if (!done) return fail(done.error());
    return add ? json(*handler) : json(nullptr);
  }
  // What one emit may carry: it is copied to every listening document, and
  // each document's queue holds at most kMaxDocumentBacklog.
  const auto payload_text = [&]() -> Result<std::string> {
    auto text = payload_arg().dump(-1, ' ', false, json::error_handler_t::replace);
    if (text.size() > platform::kMaxEventPayloadBytes)
      return fail("the payload of an event may be at most " + std::to_string(platform::kMaxEventPayloadBytes) +
                  " bytes as JSON; this one is " + std::to_string(text.size()));
    return text;
  };
  if (op == "event.emit") {
    auto event = event_arg();
    if (!event) return fail(event.error());
    auto payload = payload_text();
    if (!payload) return fail(payload.error());
    shell.emit(*event, std::move(payload.value()));
    return json(nullptr);
  }
  if (op == "event.emit_to") {
    auto event = event_arg();
    if (!event) return fail(event.error());
    const auto target = args.find("target");
    if (target == args.end() || !target->is_string()) return fail("missing argument `target`");
    auto payload = payload_text();
    if (!payload) return fail(payload.error());
    shell.emit_to(*target, *event, std::move(payload.value()));
    return json(nullptr);
  }
  if (op == "app.name") return json(facts_.name);
  if (op == "app.version") return json(facts_.version);
  if (op == "app.identifier") return json(facts_.identifier);
  if (op == "app.shell_version") return json(facts_.version);
  if (op == "app.package_kind") return json(facts_.package_kind);
  if (op == "app.supports_multiple_windows") return json(true);
  if (op.starts_with("window.") || op.starts_with("webview.")) {
    return shell.window_call(text_arg("label", call.window), op, args);
  }
  if (op.starts_with("path.")) return frontend::path_call(op, args, facts_.identifier);
  if (services_ && PageServices::handles(op))
    return services_->call({call.view, call.document, call.origin}, call.window, op, args);
  if (op == "process.open") {
    const std::string address = text_arg("path");
    if (!frontend::open_allowed(address)) return fail("the address `" + address + "` is not allowed to be opened");
    // Handing the address to the desktop's handler is the job here.
    if (auto opened = platform::open_address(address); !opened) return fail(opened.error());
    return json(nullptr);
  }
  if (op == "process.run") {
    const auto list = args.find("args");
    std::vector<std::string> argv;
    if (list != args.end() && list->is_array()) {
      for (const auto& a : *list) {
        if (!a.is_string()) return fail("`args` must hold strings");
        argv.push_back(a.get<std::string>());
      }
    }
    const std::string name = text_arg("program");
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
    answered = true;
    auto waited = executor_.spawn([events = spawned.events, runs = runs_, id, reply](std::stop_token) {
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
      answered = false;
      return fail(waited.error());
    }
    return json(nullptr);
  }
  return fail(frontend::not_found_text(op));
}

}  // namespace lumo::app
