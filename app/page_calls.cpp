#include "app/page_calls.hpp"

#include <cstdio>

#include "frontend/path_service.hpp"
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

void PageCalls::handle(platform::IncomingCall call, platform::Reply reply) {
  const auto decision = frontend::decide(grants_, {call.window, call.origin, call.command, call.key_ok});
  if (decision.verdict == frontend::Verdict::Drop) {
    const std::string line =
        "orkano-lumo: dropped a page call without this run's key: " + call.command + " from " + call.origin + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    reply(ReplyKind::Dropped, nullptr);
    return;
  }
  if (decision.verdict == frontend::Verdict::Refuse) {
    reply(ReplyKind::Err, decision.error);
    return;
  }

  if (call.command == "start_update_download") {
    if (!commands_.start_update_download) {
      reply(ReplyKind::Err, frontend::not_found_text(call.command));
      return;
    }
    executor_.spawn([run = commands_.start_update_download, reply](std::stop_token) {
      auto r = run();
      if (r) reply(ReplyKind::Ok, nullptr);
      else reply(ReplyKind::Err, r.error());
    });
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

  if (op == "event.listen" || op == "app.add_listener") {
    auto event = event_arg();
    if (!event) return fail(event.error());
    auto handler = handler_arg();
    if (!handler) return fail(handler.error());
    shell.subscribe(call.view, call.origin, *event, *handler);
    return json(*handler);
  }
  if (op == "event.unlisten" || op == "app.remove_listener") {
    auto event = event_arg();
    if (!event) return fail(event.error());
    auto handler = handler_arg();
    if (!handler) return fail(handler.error());
    shell.unsubscribe(call.view, *event, *handler);
    return json(nullptr);
  }
  if (op == "event.emit") {
    auto event = event_arg();
    if (!event) return fail(event.error());
    shell.emit(*event, payload_arg().dump(-1, ' ', false, json::error_handler_t::replace));
    return json(nullptr);
  }
  if (op == "event.emit_to") {
    auto event = event_arg();
    if (!event) return fail(event.error());
    const auto target = args.find("target");
    if (target == args.end() || !target->is_string()) return fail("missing argument `target`");
    shell.emit_to(*target, *event, payload_arg().dump(-1, ' ', false, json::error_handler_t::replace));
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
  if (op == "resources.close") return fail("no resource is held under that id");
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
    answered = true;
    executor_.spawn([command = std::move(command.value()), reply](std::stop_token) {
      auto out = command.output();
      if (!out) return reply(ReplyKind::Err, out.error());
      reply(ReplyKind::Ok, json{{"code", out->code ? json(*out->code) : json(nullptr)},
                                {"signal", out->signal ? json(*out->signal) : json(nullptr)},
                                {"stdout", out->stdout_text},
                                {"stderr", out->stderr_text}});
    });
    return json(nullptr);
  }
  return fail(frontend::not_found_text(op));
}

}  // namespace lumo::app
