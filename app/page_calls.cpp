/*
 * Turns each call from a page into a lookup in one static table of operations and a reply. The
 * gate judges window, origin and command before the body is read; handle judges again with the key
 * known, then runs the operation's handler. A handler either returns a result for handle to send,
 * or marks the invocation answered and leaves the reply to a task, a callback or a restart.
 * Programs started for pages sit in a run list that the starter, its waiting task and the exit
 * path share under one mutex.
 */
#include "app/page_calls.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <exception>
#include <optional>

#include "app/page_open.hpp"
#include "frontend/call_args.hpp"
#include "frontend/path_service.hpp"
#include "platform/base/log.hpp"
#include "platform/base/process.hpp"
#include "platform/shell/call_body.hpp"
#include "platform/shell/event_channel.hpp"

namespace lumo::app {

using nlohmann::json;
using platform::ReplyKind;

// The shell is kept by address and must outlive this object. The services may be null: their
// operations are then answered as not found. The grants set here name the window "main" and the
// table's operations; the shell's own commands come in only through set_grants.
PageCalls::PageCalls(platform::WebShell& shell, platform::Executor& executor, AppFacts facts, OwnCommands commands,
                     PageServices* services)
    : shell_(&shell),
      executor_(executor),
      facts_(std::move(facts)),
      commands_(std::move(commands)),
      services_(services) {
  grants_.windows = {"main"};
  grants_.operations = granted_operations();  // built now: a fault of the table stops the start, not a later call
}

// Tasks still waiting on a program hold their own copy of the run list's pointer, so they can
// finish after this object is gone.
PageCalls::~PageCalls() { end_runs(); }

// The flag is set under the same lock that run holds while it starts a child. A run therefore
// either has its child in the list by now, and it is killed here, or sees the flag and starts
// nothing. Entries stay for their waiting tasks to erase, and a second call does no more than
// repeat the kills.
void PageCalls::end_runs() {
  std::lock_guard lock(runs_->mutex);
  runs_->ended = true;
  // A failure returned by one kill is ignored so that the remaining children still get theirs.
  for (auto& [id, child] : runs_->children) (void)child->kill();
}

// A killed program still counts until its waiting task has read the last event and erased the
// entry.
std::size_t PageCalls::running() const {
  std::lock_guard lock(runs_->mutex);
  return runs_->children.size();
}

namespace {

// One limiter for the whole process, so the rate holds over all dropped calls together.
platform::LineLimiter& dropped_lines() {
  static platform::LineLimiter lines;
  return lines;
}

// Appends a line of a program's output while the stream has room; true once
// some of it was dropped.
bool append_bounded(std::string& text, const std::string& line) {
  // A full stream takes nothing more, not even a newline, and this return also keeps the
  // subtraction below from wrapping around.
  if (text.size() >= kMaxRunOutputBytes) return true;
  const std::size_t room = kMaxRunOutputBytes - text.size();
  text.append(line, 0, std::min(line.size(), room));
  // The newline needs a byte too. With 10 bytes of room, a line of 9 fits with its newline and
  // gives false; a line of 10 fills the room, loses its newline and counts as cut.
  if (line.size() >= room) return true;
  text += '\n';
  return false;
}

// Without a text under the key the result is `absent`, empty by default, so a caller that requires
// the argument must test for that itself.
std::string text_arg(const json& args, const char* key, const std::string& absent = {}) {
  return frontend::call_args::text_of(args, key).value_or(absent);
}

// A missing name goes to the name check as empty text, so that check alone decides what is
// acceptable.
Result<std::string> event_arg(const json& args) {
  std::string name = text_arg(args, "event");
  if (auto ok = frontend::check_event_name(name); !ok) return fail(ok.error());
  return name;
}

// What a page may emit under: not the shell's own names, or it could fake an
// update's status or a menu choice to every listener.
Result<std::string> emitted_event_arg(const json& args) {
  auto name = event_arg(args);
  // A name that already failed skips this test and is returned below with its own error.
  if (name && frontend::is_shell_event(*name))
    return fail("the event " + *name + " is the shell's own; pages cannot emit it");
  return name;
}

// What one emit may carry: it is copied to every listening document, and
// each document's queue holds at most kMaxDocumentBacklog.
Result<std::string> payload_text(const json& args) {
  const auto it = args.find("payload");
  // A missing payload is sent as JSON null. Invalid UTF-8 is replaced, where the default handler
  // would throw. Non-ASCII text is not escaped, so the limit counts UTF-8 bytes: the string é
  // measures 4, two for the letter and two for the quotes.
  auto text = (it != args.end() ? *it : json(nullptr)).dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() > platform::kMaxEventPayloadBytes)
    return fail("the payload of an event may be at most " + std::to_string(platform::kMaxEventPayloadBytes) +
                " bytes as JSON; this one is " + std::to_string(text.size()));
  return text;
}

}  // namespace

// Built once, on first use, which the constructor brings about through granted_operations. The
// entries hold no instance: each handler receives the PageCalls it works for, so one table serves
// every object.
const PageCalls::Operations& PageCalls::operations() {
  static const Operations table = [] {
    Operations t;
    using Member = Result<json> (PageCalls::*)(Invocation&);
    static constexpr std::size_t kOrdinary = platform::kMaxCallBodyBytes;
    // Every entry passes through here, so an empty handler, a zero body limit or a repeated name
    // throws while the table is being built.
    const auto declare = [&t](const std::string& name, Operation op) {
      if (!op.handler) throw std::logic_error("no handler for the operation " + name);
      if (op.body_limit == 0) throw std::logic_error("no body limit for the operation " + name);
      if (!t.emplace(name, std::move(op)).second)
        throw std::logic_error("the operation " + name + " is declared twice");
    };
    // The usual entry: granted by the table, the ordinary body limit, not large, and no document
    // needed.
    const auto granted = [&declare](const std::string& name, Handler handler) {
      declare(name, {OperationGrant::Table, kOrdinary, false, false, std::move(handler)});
    };
    // Wraps a member function in the table's handler form; the object is supplied only when the
    // call is made.
    const auto member = [](Member m) -> Handler {
      return [m](PageCalls& self, Invocation& in) { return (self.*m)(in); };
    };
    // Keeps a pointer to the field, not its text, because the static table is built without any
    // instance's facts. The value is read from the called object each time.
    const auto fact = [&granted](const char* name, std::string AppFacts::*field) {
      granted(name, [field](PageCalls& self, Invocation&) -> Result<json> { return json(self.facts_.*field); });
    };

    // The shell's own commands answer when their work ends, or not at all (a restart).
    declare("start_update_download",
            {OperationGrant::Own, kOrdinary, false, false, member(&PageCalls::start_update_download)});
    // The Own grant keeps this name out of granted_operations; set_grants adds it separately,
    // under the condition given there.
    declare("restart_to_update", {OperationGrant::Own, kOrdinary, false, false, member(&PageCalls::restart_to_update)});

    // events
    for (const char* name : {"event.listen", "app.add_listener"})
      granted(name, [](PageCalls& self, Invocation& in) { return self.subscription(in, true); });
    // Both spellings share one handler with the listening pair above; only the flag differs.
    for (const char* name : {"event.unlisten", "app.remove_listener"})
      granted(name, [](PageCalls& self, Invocation& in) { return self.subscription(in, false); });
    granted("event.emit", member(&PageCalls::emit));
    granted("event.emit_to", member(&PageCalls::emit_to));

    // application
    fact("app.name", &AppFacts::name);
    fact("app.version", &AppFacts::version);
    fact("app.identifier", &AppFacts::identifier);
    // Reads the same field as app.version, so both names give the same text.
    fact("app.shell_version", &AppFacts::version);
    fact("app.package_kind", &AppFacts::package_kind);
    granted("app.supports_multiple_windows", [](PageCalls&, Invocation&) -> Result<json> { return json(true); });

    // window and web view: queries of the shell's window table
    for (const char* name : {"window.list",
                             "window.title",
                             "window.theme",
                             "window.inner_position",
                             "window.outer_position",
                             "window.inner_size",
                             "window.outer_size",
                             "window.scale_factor",
                             "window.current_monitor",
                             "window.primary_monitor",
                             "window.available_monitors",
                             "window.monitor_from_point",
                             "window.cursor_position",
                             "window.is_always_on_top",
                             "window.is_closable",
                             "window.is_decorated",
                             "window.is_enabled",
                             "window.is_focused",
                             "window.is_fullscreen",
                             "window.is_maximizable",
                             "window.is_maximized",
                             "window.is_minimizable",
                             "window.is_minimized",
                             "window.is_resizable",
                             "window.is_visible",
                             "window.toggle_maximize",
                             "window.activity_name",
                             "window.scene_identifier",
                             "webview.list",
                             "webview.position",
                             "webview.size",
                             "webview.toggle_devtools"})
      granted(name, member(&PageCalls::window_operation));

    // menus, tray icons, images and their release: the services', each for
    // the document that makes it; image bytes are large and read off the UI thread
    const auto service = [&declare, &member](const std::string& name, std::size_t limit = platform::kMaxCallBodyBytes) {
      // An entry is large exactly when its limit exceeds the ordinary one, so raising the limit is
      // enough to mark it. Needing a document makes handle refuse calls without one, and makes the
      // gate report the name as not found while there are no services.
      declare(name, {OperationGrant::Table, limit, limit > kOrdinary, true, member(&PageCalls::service_operation)});
    };
    for (const char* name : {"menu.new",
                             "menu.create_default",
                             "menu.append",
                             "menu.prepend",
                             "menu.insert",
                             "menu.remove",
                             "menu.remove_at",
                             "menu.items",
                             "menu.get",
                             "menu.popup",
                             "menu.text",
                             "menu.set_text",
                             "menu.is_checked",
                             "menu.set_checked",
                             "menu.is_enabled",
                             "menu.set_enabled",
                             "menu.set_accelerator",
                             "menu.set_icon",
                             "menu.set_as_app_menu",
                             "menu.set_as_window_menu",
                             "menu.set_as_help_menu",
                             "menu.set_as_windows_menu",
                             "tray.new",
                             "tray.get_by_id",
                             "tray.remove_by_id",
                             "tray.set_icon",
                             "tray.set_icon_as_template",
                             "tray.set_menu",
                             "tray.set_show_menu_on_left_click",
                             "tray.set_title",
                             "tray.set_tooltip",
                             "tray.set_visible",
                             "tray.set_temp_dir_path",
                             "image.from_path",
                             "image.rgba",
                             "image.size",
                             "resources.close"})
      service(name);
    // 16,777,216 pixels of raw RGBA as base64; 32 MiB of encoded image as base64
    service("image.new", platform::kMaxRawImageCallBodyBytes);
    service("image.from_bytes", platform::kMaxEncodedImageCallBodyBytes);

    // paths
    for (const char* name : {"path.basename", "path.dirname", "path.extname", "path.is_absolute", "path.join",
                             "path.normalize", "path.resolve", "path.resolve_directory"})
      granted(name, member(&PageCalls::path_operation));

    // the child-process service
    granted("process.open", member(&PageCalls::open));
    granted("process.run", member(&PageCalls::run));

    // What the services and the shell's window table carry out is exactly
    // what is declared here: anything else would be a name no call reaches,
    // or a declaration nothing carries out.
    for (const auto& name : PageServices::operations())
      if (!t.count(name) || !t.at(name).needs_document)
        throw std::logic_error("the service operation " + name + " is not declared");
    // This direction finds names that the window table carries out but that are not declared
    // above.
    for (const auto& name : platform::window_operation_names())
      if (!t.count(name)) throw std::logic_error("the window operation " + name + " is not declared");
    // The reverse direction: a declared name must have something behind it. A "window." or
    // "webview." name that is added above but unknown to the shell's table throws here at
    // start-up, before a page can call it.
    for (const auto& [name, op] : t) {
      if (op.needs_document && !PageServices::handles(name)) throw std::logic_error("no service carries out " + name);
      const bool windowish = name.starts_with("window.") || name.starts_with("webview.");
      const auto& names = platform::window_operation_names();
      if (windowish && std::find(names.begin(), names.end(), name) == names.end())
        throw std::logic_error("the shell's window table has no " + name);
    }
    return t;
  }();
  return table;
}

// Derived from each entry's grant, so a new declaration needs no second list. The constructor and
// set_grants both take their operations from here.
const std::set<std::string>& PageCalls::granted_operations() {
  static const std::set<std::string> names = [] {
    std::set<std::string> out;
    for (const auto& [name, op] : operations())
      if (op.grant == OperationGrant::Table) out.insert(name);
    return out;
  }();
  return names;
}

// The counterpart for entries with the Own grant; no name is in both sets, as each entry has one
// grant.
const std::set<std::string>& PageCalls::own_commands() {
  static const std::set<std::string> names = [] {
    std::set<std::string> out;
    for (const auto& [name, op] : operations())
      if (op.grant == OperationGrant::Own) out.insert(name);
    return out;
  }();
  return names;
}

// The given grants are completed first and then replace the old ones whole, so an origin from an
// earlier call does not linger. The shell's own commands are added only when there is a remote
// origin to hold them. There is no lock around the grants: call this on the thread that runs gate
// and handle.
void PageCalls::set_grants(frontend::PageGrants grants) {
  grants.operations.insert(granted_operations().begin(), granted_operations().end());
  if (!grants.remote_origins.empty()) grants.remote_own_commands.insert(own_commands().begin(), own_commands().end());
  grants_ = std::move(grants);
}

platform::CallGate PageCalls::gate(const std::string& window, const std::string& origin,
                                   const std::string& command) const {
  using Verdict = platform::CallGate::Verdict;
  // The key is the body's: here every call counts as keyed, and one that is
  // not is dropped once its body is read.
  const auto decision = frontend::decide(grants_, {window, origin, command, true});
  // The grants are asked before the table, so a name that is not granted gets the refusal's text
  // even if it does not exist. Refusals carry a body limit of 0.
  if (decision.verdict != frontend::Verdict::Allow) return {Verdict::Refuse, decision.error, 0, false};
  const auto it = operations().find(command);
  if (it == operations().end() || (it->second.needs_document && !services_))
    return {Verdict::NotFound, frontend::not_found_text(command), 0, false};
  // The limit and the large flag come from the operation's own entry, so a raised limit applies to
  // that operation alone.
  return {Verdict::Allow, {}, it->second.body_limit, it->second.large};
}

void PageCalls::handle(platform::IncomingCall call, platform::Reply reply) {
  // Decided afresh, not taken over from the gate: the key is known only now, and set_grants may
  // have replaced the grants in between.
  const auto decision = frontend::decide(grants_, {call.window, call.origin, call.command, call.key_ok});
  if (decision.verdict == frontend::Verdict::Drop) {
    // Both texts are the page's: one line each, never long, a few a minute.
    dropped_lines().write("dropped a page call without this run's key: " + platform::log_safe(call.command) + " from " +
                          platform::log_safe(call.origin));
    reply(ReplyKind::Dropped, nullptr);
    return;
  }
  if (decision.verdict == frontend::Verdict::Refuse) {
    reply(ReplyKind::Err, decision.error);
    return;
  }
  // Tested after the grants, so a caller without permission learns only of the refusal.
  if (call.args_too_deep) {
    reply(ReplyKind::Err, "the arguments of " + call.command + " are nested more than " +
                              std::to_string(platform::kMaxCallNesting) + " levels deep");
    return;
  }

  const auto found = operations().find(call.command);
  if (found == operations().end()) {
    reply(ReplyKind::Err, frontend::not_found_text(call.command));
    return;
  }
  const Operation& op = found->second;
  // Made for a document, and gone with it: a call that names none makes nothing.
  if (op.needs_document && call.document == 0) {
    reply(ReplyKind::Err, "the calling page has no event channel open (argument `channel`)");
    return;
  }
  // Lives only until this function returns. A handler that answers later must copy the reply out
  // of it, as the tasks and callbacks below do.
  Invocation in{call, reply};
  auto result = op.handler(*this, in);
  // The reply now belongs to the handler, and whatever it returned is discarded, a failure
  // included. A handler that wants its failure sent from here must leave the flag unset.
  if (in.answered) return;
  if (result) reply(ReplyKind::Ok, std::move(result.value()));
  else reply(ReplyKind::Err, result.error());
}

Result<json> PageCalls::start_update_download(Invocation& in) {
  if (!commands_.start_update_download) return fail(frontend::not_found_text(in.call.command));
  // The download runs on the executor because its result is awaited there. The task takes copies
  // of the command and the reply and does not touch this object.
  auto started = executor_.spawn([run = commands_.start_update_download, reply = in.reply](std::stop_token) {
    // Optional because the result is made in one of two places, by the command or from its
    // exception.
    std::optional<Result<void>> r;
    try {
      r.emplace(run());
    } catch (const std::exception& e) {
      // An exception becomes an error reply; otherwise the page would wait for an answer that does
      // not come.
      r.emplace(fail(e.what()));
    }
    if (*r) reply(ReplyKind::Ok, nullptr);
    else reply(ReplyKind::Err, r->error());
  });
  // Nothing was started, so the flag is still unset and handle sends this error.
  if (!started) return fail(started.error());
  // The task may already have replied by now. That does no harm, since only this thread reads the
  // flag.
  in.answered = true;
  return json(nullptr);
}

Result<json> PageCalls::restart_to_update(Invocation& in) {
  if (!commands_.restart_to_update) return fail(frontend::not_found_text(in.call.command));
  // Answered by the restart itself: this copy ends.
  in.answered = true;
  // Runs on the calling thread. If it returns, the page still gets no reply, because the flag is
  // already set.
  commands_.restart_to_update();
  return json(nullptr);
}

// One path for both directions, so listening and unlistening accept exactly the same arguments.
// View and origin come from the call itself, not from its arguments, so a page cannot name
// another's.
Result<json> PageCalls::subscription(Invocation& in, bool add) {
  const json& args = in.call.args;
  auto event = event_arg(args);
  if (!event) return fail(event.error());
  const auto handler = args.find("handler");
  // Only a non-negative JSON integer passes: 7 is accepted, while -1, 7.5 and "7" get the error.
  if (handler == args.end() || !handler->is_number_unsigned()) return fail("missing argument `handler`");
  const auto id = handler->get<std::uint64_t>();
  // The calling document's own channel: handler ids are only unique within it.
  const std::string channel = text_arg(args, "channel");
  if (channel.empty()) return fail("missing argument `channel`");
  const auto& c = in.call;
  auto done = add ? shell_->subscribe(c.view, c.origin, channel, *event, id)
                  : shell_->unsubscribe(c.view, c.origin, channel, *event, id);
  if (!done) return fail(done.error());
  // Listening with handler 7 answers 7; unlistening answers null.
  return add ? json(id) : json(nullptr);
}

Result<json> PageCalls::emit(Invocation& in) {
  auto event = emitted_event_arg(in.call.args);
  if (!event) return fail(event.error());
  auto payload = payload_text(in.call.args);
  if (!payload) return fail(payload.error());
  // Without a target the event is addressed to no window in particular. The shell can still refuse
  // to queue it, and the page is told so.
  if (auto queued = shell_->emit_from_page(*event, std::move(payload.value()), std::nullopt); !queued)
    return fail(queued.error());
  return json(nullptr);
}

Result<json> PageCalls::emit_to(Invocation& in) {
  const json& args = in.call.args;
  auto event = emitted_event_arg(args);
  if (!event) return fail(event.error());
  const auto target = args.find("target");
  // Only the type is checked here; whether the target exists is left to the shell.
  if (target == args.end() || !target->is_string()) return fail("missing argument `target`");
  auto payload = payload_text(args);
  if (!payload) return fail(payload.error());
  if (auto queued = shell_->emit_from_page(*event, std::move(payload.value()), target->get<std::string>()); !queued)
    return fail(queued.error());
  return json(nullptr);
}

Result<json> PageCalls::window_operation(Invocation& in) {
  const auto& c = in.call;
  // Without a label the operation applies to the calling window: a call from "main" that names
  // none acts on "main".
  return shell_->window_call(text_arg(c.args, "label", c.window), c.command, c.args);
}

Result<json> PageCalls::path_operation(Invocation& in) {
  return frontend::path_call(in.call.command, in.call.args, facts_.identifier);
}

Result<json> PageCalls::service_operation(Invocation& in) {
  const auto& c = in.call;
  // Services can be withdrawn with set_services while the table still lists their operations, so
  // the pointer is tested again before use.
  if (!services_) return fail(frontend::not_found_text(c.command));
  // Image work answers later, from the UI thread.
  in.answered = true;
  // The arguments are moved out, so the call must not be read for them afterwards. View, document
  // and origin tell the services whose resources these are.
  services_->call({c.view, c.document, c.origin}, c.window, c.command, std::move(in.call.args),
                  [reply = in.reply](Result<json> r) {
                    if (r) reply(ReplyKind::Ok, std::move(r.value()));
                    else reply(ReplyKind::Err, r.error());
                  });
  return json(nullptr);
}

Result<json> PageCalls::open(Invocation& in) {
  const std::string address = text_arg(in.call.args, "path");
  // The address is checked before anything starts, and a missing `path` is checked as empty text.
  if (!frontend::open_allowed(address)) return fail("the address `" + address + "` is not allowed to be opened");
  // As with the download, the flag is set only after a successful start: an early failure is
  // returned to handle, a later one is replied by the callback.
  auto started = open_for_page(address, executor_, [reply = in.reply](Result<void> opened) {
    if (opened) reply(ReplyKind::Ok, nullptr);
    else reply(ReplyKind::Err, opened.error());
  });
  if (!started) return fail(started.error());
  in.answered = true;
  return json(nullptr);
}

// The arguments are checked first, then the child is started and listed under the lock, then a
// task collects its output and replies once it has ended. If that task cannot start, the child is
// killed and its entry removed.
Result<json> PageCalls::run(Invocation& in) {
  const json& args = in.call.args;
  auto list = frontend::call_args::texts_of(args, "args");
  if (!list) return fail(list.error());
  // Malformed `args` have already failed above; absent ones mean an empty list.
  const std::vector<std::string> argv = list->value_or(std::vector<std::string>{});
  const std::string name = text_arg(args, "program");
  const bool sidecar = frontend::call_args::flag_of(args, "sidecar").value_or(false);
  if (auto ok = frontend::check_run_scope(name, sidecar, argv); !ok) return fail(ok.error());
  // The page's `program` serves only the scope check. What is started is the backend program from
  // the facts.
  auto command = platform::Command::sidecar(facts_.backend_program);
  if (!command) return fail(command.error());
  // A page's program must not outlive a shell that crashes: nothing would end it.
  command->args(argv).end_with_shell();
  // Started here, so the count is exact and every child is known before
  // anything waits on it.
  std::uint64_t id = 0;
  platform::Spawned spawned;
  {
    // Held across the tests, the start and the insertion, so they are one step. With one place
    // left, two calls cannot both take it, and end_runs cannot slip in between a start and its
    // listing.
    std::lock_guard lock(runs_->mutex);
    if (runs_->ended) return fail("the shell is exiting");
    if (runs_->children.size() >= kMaxConcurrentRuns)
      return fail("the pages already run " + std::to_string(kMaxConcurrentRuns) +
                  " programs, as many as they may at once");
    auto started = command->spawn();
    if (!started) return fail(started.error());
    spawned = std::move(started.value());
    // Ids come from a counter and are not reused, so a task that erases its own id cannot hit a
    // later child.
    id = runs_->next++;
    // The list owns the child, so end_runs can reach it; the event stream stays behind for the
    // waiting task.
    runs_->children.emplace(id, std::move(spawned.child));
  }
  in.answered = true;
  // The task works on copies and the shared run list, without this object. Its stop token is
  // unused: it ends when the event stream does, so each running program occupies a task for that
  // long.
  auto waited = executor_.spawn([events = spawned.events, runs = runs_, id, reply = in.reply](std::stop_token) {
    std::string out, err;
    // Each stream has its own limit, but one flag covers both: a cut in either marks the whole
    // result as truncated.
    bool cut = false;
    std::optional<std::int32_t> code, signal;
    try {
      // Reading goes on after a stream is full, with the excess dropped, so that the termination
      // event is still reached. Nor does that event end the loop: output that arrives after it is
      // still collected.
      while (auto e = events->next()) {
        if (e->kind == platform::ProcessEvent::Kind::Stdout) cut |= append_bounded(out, e->text);
        else if (e->kind == platform::ProcessEvent::Kind::Stderr) cut |= append_bounded(err, e->text);
        else if (e->kind == platform::ProcessEvent::Kind::Terminated) code = e->code, signal = e->signal;
      }
    } catch (const std::exception& e) {
      {
        std::lock_guard lock(runs->mutex);
        // Nothing will read this child's events any more, so it is killed before its entry goes;
        // without the entry end_runs could not find it.
        if (auto it = runs->children.find(id); it != runs->children.end()) (void)it->second->kill();
        runs->children.erase(id);
      }
      return reply(ReplyKind::Err, e.what());
    }
    {
      std::lock_guard lock(runs->mutex);
      // Erased before the reply goes out, so a page that starts its next program on receiving the
      // answer finds this place free.
      runs->children.erase(id);
    }
    // A program that ends with code 0 and no signal gives "code" 0 and "signal" null. Both are
    // null if the stream ended without a termination event.
    reply(ReplyKind::Ok, json{{"code", code ? json(*code) : json(nullptr)},
                              {"signal", signal ? json(*signal) : json(nullptr)},
                              {"stdout", std::move(out)},
                              {"stderr", std::move(err)},
                              {"truncated", cut}});
  });
  // Without a task nobody would read the output, reply or free the place, so all that was set up
  // above is undone.
  if (!waited) {
    std::lock_guard lock(runs_->mutex);
    if (auto it = runs_->children.find(id); it != runs_->children.end()) (void)it->second->kill();
    runs_->children.erase(id);
    // Gives the reply back to handle, which sends the error returned below.
    in.answered = false;
    return fail(waited.error());
  }
  return json(nullptr);
}

}  // namespace lumo::app
