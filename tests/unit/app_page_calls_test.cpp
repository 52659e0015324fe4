/*
 * Checks how a call from a page is judged, finds its handler and gets its reply. A call passes the
 * gate, which decides from window, origin and command name, and then a table that leads from the
 * name to a handler. The tests build calls by hand, pass them to a headless rig and record what
 * the reply callback receives. Grants and page services are set on the rig first, since the same
 * call can be allowed, refused or not found depending on them. The update command is answered from
 * another thread, so its tests wait for the reply or shut the executor down before they count.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/call_table.hpp"
#include "app/page_services.hpp"
#include "doubles/recording_desktop.hpp"
#include "platform/base/thread.hpp"
#include "platform/shell/call_body.hpp"
#include "support/page_calls.hpp"

namespace {

using lumo::platform::ReplyKind;
using nlohmann::json;

// Arguments of the wrong type or size, as any page may send them, are
// answered with a failure text; none may throw out of the dispatcher (that
// ends the shell) or overflow the stack.
TEST(PageCalls, MalformedArgumentsAreRefusedWithText) {
  // Just over a million characters. A matcher that used a stack frame for each character would
  // overflow on it, and the refusal must still quote the address in full.
  const std::string long_address = "https://-" + std::string(1 << 20, 'y');
  // The error is compared as a whole, not in part. A `sidecar` that is "yes", 1 or null does not
  // count as true, so the program is looked up as an ordinary one and not found. A program given
  // as a number reads as an empty name, which is why that message has two spaces in a row.
  const struct {
    const char* command;
    json args;
    std::string error;
  } cases[] = {
      {"process.run", {{"program", "binaries/orkano"}, {"sidecar", "yes"}}, "Scoped command binaries/orkano not found"},
      {"process.run", {{"program", "binaries/orkano"}, {"sidecar", 1}}, "Scoped command binaries/orkano not found"},
      {"process.run",
       {{"program", "binaries/orkano"}, {"sidecar", nullptr}},
       "Scoped command binaries/orkano not found"},
      {"process.run", {{"program", 5}, {"sidecar", true}}, "Scoped command  not found"},
      {"process.run", {{"program", "binaries/orkano"}, {"sidecar", true}, {"args", {1}}}, "`args` must hold strings"},
      {"process.open", {{"path", 7}}, "the address `` is not allowed to be opened"},
      {"process.open", {{"path", long_address}}, "the address `" + long_address + "` is not allowed to be opened"},
      {"event.listen",
       {{"event", 5}, {"handler", 1}},
       "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."},
      {"event.listen", {{"event", "a"}, {"handler", -1}}, "missing argument `handler`"},
      {"event.listen", {{"event", "a"}, {"handler", 1u}}, "missing argument `channel`"},
      {"event.unlisten", {{"event", "a"}, {"handler", 1u}, {"channel", 7}}, "missing argument `channel`"},
      {"event.emit_to", {{"event", "a"}, {"target", 3}}, "missing argument `target`"},
      {"path.join", {{"paths", "a"}}, "missing array argument `paths`"},
  };

  lumo::test::HeadlessPageCalls rig;

  for (const auto& c : cases) {
    lumo::platform::IncomingCall call;
    call.window = "main";
    // A local origin passes the grant check without any grants being set, so the refusals come
    // from the handling of the arguments.
    call.origin = "lumo://localhost";
    call.command = c.command;
    call.key_ok = true;
    call.args = c.args;
    // The callback writes to locals of this round of the loop. That works because these calls are
    // answered before handle() returns.
    int replies = 0;
    ReplyKind kind{};
    json value;
    EXPECT_NO_THROW(rig.calls.handle(std::move(call),
                                     [&](ReplyKind k, json v) {
                                       ++replies;
                                       kind = k;
                                       // The arguments are cut to 100 characters in the failure
                                       // text because one case holds the very long address.
                                       value = std::move(v);
                                     }))
        << c.command << " " << c.args.dump().substr(0, 100);
    // Counting the replies catches both a call left without an answer and one answered twice,
    // which the last kind and value alone would not show.
    EXPECT_EQ(replies, 1) << c.command;
    EXPECT_EQ(kind, ReplyKind::Err) << c.command;
    EXPECT_EQ(value, c.error) << c.command << " " << c.args.dump().substr(0, 100);
  }
}

// A page's update command is answered even when no thread can be made for
// it, or when it throws: a rejection with the text, never a call left hanging
// or an exception out of the dispatcher.
TEST(PageCalls, TheUpdateCommandIsAnsweredWhenItCannotRunOrThrows) {
  // Atomic because the command runs on a thread of the executor while the test reads the count
  // from its own.
  std::atomic<int> runs{0};
  lumo::app::OwnCommands commands;
  commands.start_update_download = [&]() -> lumo::Result<void> {
    // Only the first run throws. A call whose thread could not be started never gets here, so run
    // 1 belongs to `thrown` and run 2 to `normal`.
    if (++runs == 1) throw std::runtime_error("unexpected fault");
    return lumo::fail("No update available");
  };
  lumo::test::HeadlessPageCalls rig({}, commands);
  // The port must be the one in the origin used below, or the grant check would refuse the call
  // before the command is reached.
  rig.calls.set_grants(lumo::frontend::product_grants(47391));

  // The promise hands the first reply over from whichever thread gives it, and the count goes on
  // counting any later ones.
  struct Answer {
    std::promise<std::pair<ReplyKind, json>> promise;
    std::atomic<int> count{0};
  };
  const auto call = [&](Answer& answer) {
    lumo::platform::IncomingCall c;
    c.window = "main";
    c.origin = "http://127.0.0.1:47391";
    c.command = "start_update_download";
    c.key_ok = true;
    EXPECT_NO_THROW(rig.calls.handle(std::move(c), [&answer](ReplyKind k, json v) {
      // A promise can be set only once and throws on a second try. Only the first reply sets it,
      // so a double answer shows up in the count instead of as an exception on the executor's
      // thread.
      if (answer.count++ == 0) answer.promise.set_value({k, std::move(v)});
    }));
    auto future = answer.promise.get_future();
    // The reply may still be on its way when handle() returns. The limit turns a missing answer
    // into a reported failure here.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
  };

  lumo::platform::refuse_thread_starts(1);
  Answer refused;
  const auto [kind, value] = call(refused);
  // Set back before the next two calls, which need a real thread to run the command on.
  lumo::platform::refuse_thread_starts(0);
  EXPECT_EQ(kind, ReplyKind::Err);
  // Only the start of the text is compared; the reason after the colon is left open.
  EXPECT_TRUE(value.get<std::string>().starts_with("failed to start a thread: ")) << value;
  // The command was never entered, so the rejection came from the failed thread start and not from
  // the command's own failure.
  EXPECT_EQ(runs, 0);

  Answer thrown;
  // The text of the exception becomes the text of the rejection, just as the text of an ordinary
  // failure does in the next call.
  EXPECT_EQ(call(thrown), std::make_pair(ReplyKind::Err, json("unexpected fault")));
  Answer normal;
  EXPECT_EQ(call(normal), std::make_pair(ReplyKind::Err, json("No update available")));
  EXPECT_TRUE(rig.executor.shutdown(std::chrono::seconds(5)));
  // One reply for each of the three calls. The count is read after the shutdown so that a second
  // reply from a thread still at work would be included.
  EXPECT_EQ(refused.count + thrown.count + normal.count, 3);
}

// Local pages reach own command names without a grant, so a name the shell
// does not have is "not found"; remote pages meet the grant check first. A
// keyed call whose arguments were too deep to read is answered, not dropped.
TEST(PageCalls, UnknownOwnCommandsAndUnreadableArguments) {
  // A name with a dot needs a grant even from a local page, so `updater.check` is refused while
  // the plain `check_for_updates` is merely not found. Names are matched by exact case: the
  // capital S makes `Start_update_download` an unknown command. Port 4444 has no grants, so its
  // unreadable arguments are not even mentioned.
  const struct {
    const char* origin;
    const char* command;
    bool too_deep;
    std::string error;
  } cases[] = {
      {"lumo://localhost", "check_for_updates", false, "Command check_for_updates not found"},
      {"lumo://localhost", "Start_update_download", false, "Command Start_update_download not found"},
      {"http://127.0.0.1:51894", "check_for_updates", false, "Command check_for_updates not allowed by ACL"},
      {"lumo://localhost", "updater.check", false, "Command updater.check not allowed by ACL"},
      {"lumo://localhost", "event.emit", true, "the arguments of event.emit are nested more than 256 levels deep"},
      {"http://127.0.0.1:51894", "event.emit", true,
       "the arguments of event.emit are nested more than 256 levels deep"},
      // the grant check still comes first
      {"http://127.0.0.1:4444", "event.emit", true, "Command event.emit not allowed by ACL"},
  };

  lumo::test::HeadlessPageCalls rig;
  // Grants the product's operations to the backend's origin on port 51894, the one the remote
  // cases use. Another port on the same host is another origin.
  rig.calls.set_grants(lumo::frontend::product_grants(51894));

  for (const auto& c : cases) {
    lumo::platform::IncomingCall call;
    call.window = "main";
    call.origin = c.origin;
    call.command = c.command;
    call.key_ok = true;
    call.args_too_deep = c.too_deep;
    std::vector<std::pair<ReplyKind, json>> replies;
    rig.calls.handle(std::move(call), [&](ReplyKind k, json v) { replies.emplace_back(k, std::move(v)); });
    // Stops the test here when a reply is missing, since the checks that follow read the first
    // one.
    ASSERT_EQ(replies.size(), 1u) << c.command;
    EXPECT_EQ(replies[0].first, ReplyKind::Err) << c.command;
    EXPECT_EQ(replies[0].second, c.error) << c.origin << " " << c.command;
  }
  // Two of the cases are emits from pages that may emit. They fail only because their arguments
  // could not be read, and no event may leave with the arguments lost.
  EXPECT_TRUE(rig.shell.events().empty()) << "an unreadable emit went out";
}

// A second launch brings the window forward (platform/base/single_instance.hpp)
// through the shell's own typed door; no page reaches anything like it, under
// any name or prefix.
TEST(PageCalls, NoPageReachesTheShellsOwnShowOperation) {
  lumo::test::HeadlessPageCalls rig;
  // The checks run inside the shell's loop, at the Ready event, because bringing a window forward
  // needs a running shell.
  ASSERT_TRUE(rig.shell.run(
      [] { return lumo::Result<void>(); },
      [&](lumo::platform::RunEvent e) {
        if (e != lumo::platform::RunEvent::Ready) return;
        // The plain name, the name behind two namespaces that pages do use, and a spelling with a
        // capital. The namespace prefixes matter because `window` and `webview` operations could
        // be handed on by prefix alone.
        for (const char* command : {"shell.show", "window.shell.show", "webview.shell.show", "Shell.show"}) {
          for (const char* origin : {"lumo://localhost", "http://127.0.0.1:51894"}) {
            lumo::platform::IncomingCall call;
            call.window = "main";
            call.origin = origin;
            call.command = command;
            call.key_ok = true;
            // Names a real window, so a refusal cannot be put down to a missing or wrong label.
            call.args = {{"label", "main"}};
            // Starts as Ok so that a call left without a reply fails the check below as well.
            ReplyKind kind = ReplyKind::Ok;
            rig.calls.handle(std::move(call), [&](ReplyKind k, json) { kind = k; });
            EXPECT_NE(kind, ReplyKind::Ok) << command << " from " << origin;
          }
        }
        // Read before the shell's own call, so a page call that was answered with an error but
        // still showed the window would be noticed.
        EXPECT_EQ(rig.shell.shown(), 0u);
        // The shell itself can: that is how the assembly answers a second launch.
        EXPECT_TRUE(rig.shell.bring_forward("main", ""));
        EXPECT_EQ(rig.shell.shown(), 1u);
        // Ends the loop, so that run() returns and its result can be checked.
        rig.shell.request_exit();
      }));
}

// Calls find their handler by name. Every operation the pages are granted and
// every own command reaches one; a name that none registered answers "not
// found" (a namespace taken too widely would answer something else); a name
// taken twice is refused while the table is built.
TEST(PageCalls, EachNameReachesItsHandlerThroughTheTable) {
  int updates = 0, restarts = 0;
  lumo::app::OwnCommands commands;
  commands.start_update_download = [&]() -> lumo::Result<void> {
    ++updates;
    return {};
  };
  commands.restart_to_update = [&] { ++restarts; };
  lumo::test::HeadlessPageCalls rig(lumo::test::main_window_only(), commands);
  lumo::platform::RecordingMenuHost menus;
  lumo::platform::RecordingTrayHost tray;
  int window = 0;
  lumo::app::ServiceEnvironment hooks;
  hooks.native_window = [&](const std::string& label) -> void* { return label == "main" ? &window : nullptr; };
  lumo::app::PageServices services(hooks, menus, tray);
  rig.calls.set_services(&services);

  // Each of these comes close to a real name: a wrong operation in a known namespace, a real
  // operation with a further part added, and a namespace on its own.
  const char* const unknown[] = {"menu.nope",      "tray.nope",      "image.nope",
                                 "resources.nope", "event.nope",     "app.nope",
                                 "process.nope",   "event.listen.x", "menu"};
  auto grants = lumo::frontend::product_grants(51894);
  // The unknown names are granted on purpose. Without the grant those with a dot would be refused
  // by the grant check and never reach the lookup that is tested here.
  grants.operations.insert(std::begin(unknown), std::end(unknown));
  rig.calls.set_grants(grants);

  const auto call_of = [](const std::string& command) {
    lumo::platform::IncomingCall call;
    call.window = "main";
    call.view = 1;
    call.document = 1;
    call.origin = "lumo://localhost";
    call.command = command;
    call.key_ok = true;
    return call;
  };
  // For calls answered before handle() returns.
  const auto ask = [&](const std::string& command) {
    std::vector<std::pair<ReplyKind, json>> replies;
    rig.calls.handle(call_of(command), [&](ReplyKind k, json v) { replies.emplace_back(k, std::move(v)); });
    return replies;
  };

  // The calls carry no arguments, so many of them are answered with an error, and that is fine.
  // What is ruled out is the "not found" text, which would mean that a granted operation has no
  // handler.
  for (const auto& op : lumo::app::PageCalls::granted_operations()) {
    const auto replies = ask(op);
    ASSERT_EQ(replies.size(), 1u) << op;
    EXPECT_NE(replies[0].second, lumo::frontend::not_found_text(op)) << op;
  }
  EXPECT_TRUE(ask("restart_to_update").empty());  // the restart answers by ending this copy
  EXPECT_EQ(restarts, 1);
  // Answered later, from the executor's thread: the reply owns what it writes to.
  auto answers = std::make_shared<std::atomic<int>>(0);
  rig.calls.handle(call_of("start_update_download"), [answers](ReplyKind, json) { ++*answers; });
  // The shutdown waits for the command's thread. Only after it can `updates`, a plain int written
  // on that thread, be read here.
  EXPECT_TRUE(rig.executor.shutdown(std::chrono::seconds(5)));
  EXPECT_EQ(updates, 1);
  EXPECT_EQ(answers->load(), 1);

  for (const char* command : unknown) {
    const auto replies = ask(command);
    ASSERT_EQ(replies.size(), 1u) << command;
    EXPECT_EQ(replies[0], std::make_pair(ReplyKind::Err, json(lumo::frontend::not_found_text(command))));
  }
  // With the services taken away the grant for `menu.new` still stands, so the answer is "not
  // found" and not a refusal. It also lets go of `services`, which is declared after the rig and
  // so is destroyed before it.
  rig.calls.set_services(nullptr);
  EXPECT_EQ(ask("menu.new")[0].second, "Command menu.new not found");

  using Table = lumo::app::CallTable<int>;
  const Table::Handler handler = [](int) -> lumo::Result<json> { return json(nullptr); };
  // Each entry would give a name two handlers: the same name again, a name inside a namespace
  // already taken, the same namespace again, and a namespace over a name already taken. The clash
  // is refused whichever of the two came first.
  const std::function<void(Table&)> refused[] = {
      [&](Table& t) { t.add("menu.new", handler); },
      [&](Table& t) { t.add("window.title", handler); },  // inside a namespace handed on whole
      [&](Table& t) { t.add_namespace("window", handler); },
      [&](Table& t) { t.add_namespace("menu", handler); },  // would take menu.new from its handler
  };
  for (const auto& second : refused) {
    // A new table for every entry, so that one refused addition cannot affect the next.
    Table t;
    t.add("menu.new", handler).add_namespace("window", handler);
    EXPECT_THROW(second(t), std::logic_error);
    // The refused addition must leave the table as it was. The namespace `window` is not in the
    // list, since names() gives only handlers added under a full name.
    EXPECT_EQ(t.names(), std::vector<std::string>{"menu.new"});
  }
}

// Every page operation is declared once; the grant table comes from those
// declarations and is exactly the bridge's table, and the gate that decides
// before a body is read gives each its own limit.
TEST(PageCalls, TheDeclarationsAreTheGrantTableAndTheLimits) {
  // Written out by hand instead of taken from the code, so that a grant added or dropped by
  // mistake fails the test. A new page operation has to be entered here too. The comparison is
  // between sets, so the order does not matter.
  const std::set<std::string> table{
      "event.listen",
      "event.unlisten",
      "event.emit",
      "event.emit_to",
      "app.name",
      "app.version",
      "app.identifier",
      "app.shell_version",
      "app.package_kind",
      "app.supports_multiple_windows",
      "app.add_listener",
      "app.remove_listener",
      "window.list",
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
      "webview.toggle_devtools",
      "menu.new",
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
      "image.new",
      "image.from_bytes",
      "image.from_path",
      "image.rgba",
      "image.size",
      "path.basename",
      "path.dirname",
      "path.extname",
      "path.is_absolute",
      "path.join",
      "path.normalize",
      "path.resolve",
      "path.resolve_directory",
      "resources.close",
      "process.open",
      "process.run",
  };
  EXPECT_EQ(lumo::app::PageCalls::granted_operations(), table);
  // The shell's own commands are kept apart from the operations above and carry no namespace.
  EXPECT_EQ(lumo::app::PageCalls::own_commands(),
            (std::set<std::string>{"start_update_download", "restart_to_update"}));

  lumo::test::HeadlessPageCalls rig;
  using Verdict = lumo::platform::CallGate::Verdict;
  const std::string backend = "http://127.0.0.1:51894";
  // Before the port is known only local pages hold grants.
  EXPECT_EQ(rig.calls.gate("main", backend, "app.name").verdict, Verdict::Refuse);
  rig.calls.set_grants(lumo::frontend::product_grants(51894));
  lumo::platform::RecordingMenuHost menus;
  lumo::platform::RecordingTrayHost tray;
  // The hooks stay empty because the gate only judges names and runs no handler.
  lumo::app::ServiceEnvironment hooks;
  // `services` says whether page services are attached for the case. Without them `image.new` is
  // not found even though it is granted. A refused or unknown call gets a body limit of 0, so no
  // body is accepted for it. Only the two image operations that carry picture data are marked
  // large, each with a limit of its own; the other allowed calls share the ordinary one.
  const struct {
    const char* window;
    std::string origin;
    const char* command;
    bool services;
    Verdict verdict;
    std::string error;
    std::size_t limit;
    bool large;
  } cases[] = {
      {"main", backend, "app.name", false, Verdict::Allow, "", lumo::platform::kMaxCallBodyBytes, false},
      {"main", backend, "start_update_download", false, Verdict::Allow, "", lumo::platform::kMaxCallBodyBytes, false},
      {"main", backend, "image.new", true, Verdict::Allow, "", lumo::platform::kMaxRawImageCallBodyBytes, true},
      {"main", backend, "image.from_bytes", true, Verdict::Allow, "", lumo::platform::kMaxEncodedImageCallBodyBytes,
       true},
      {"main", backend, "image.new", false, Verdict::NotFound, "Command image.new not found", 0, false},
      {"main", "http://127.0.0.1:51895", "image.new", true, Verdict::Refuse, "Command image.new not allowed by ACL", 0,
       false},
      {"other", backend, "app.name", true, Verdict::Refuse, "Command app.name not allowed by ACL", 0, false},
      {"main", backend, "image.nope", true, Verdict::Refuse, "Command image.nope not allowed by ACL", 0, false},
      {"main", "lumo://localhost", "no_such_command", true, Verdict::NotFound, "Command no_such_command not found", 0,
       false},
      {"main", "lumo://localhost", "restart_to_update", true, Verdict::Allow, "", lumo::platform::kMaxCallBodyBytes,
       false},
  };
  for (const auto& c : cases) {
    // Built anew for each case, or left empty, so no case sees services from the one before.
    std::optional<lumo::app::PageServices> services;
    if (c.services) services.emplace(hooks, menus, tray);
    rig.calls.set_services(services ? &*services : nullptr);
    // The gate is given no arguments, since it has to decide before the body is read.
    const auto gate = rig.calls.gate(c.window, c.origin, c.command);
    EXPECT_EQ(gate.verdict, c.verdict) << c.origin << " " << c.command;
    EXPECT_EQ(gate.error, c.error) << c.command;
    EXPECT_EQ(gate.body_limit, c.limit) << c.command;
    EXPECT_EQ(gate.large, c.large) << c.command;
    // Detached before the optional goes out of scope at the end of this round, so the rig is not
    // left with a pointer to destroyed services.
    rig.calls.set_services(nullptr);
  }
}

}  // namespace
