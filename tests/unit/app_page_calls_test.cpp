#include <gtest/gtest.h>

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
#include "support/page_calls.hpp"

namespace {

using lumo::platform::ReplyKind;
using nlohmann::json;

// Arguments of the wrong type or size, as any page may send them, are
// answered with a failure text; none may throw out of the dispatcher (that
// ends the shell) or overflow the stack.
TEST(PageCalls, MalformedArgumentsAreRefusedWithText) {
  const std::string long_address = "https://-" + std::string(1 << 20, 'y');
  const struct {
    const char* command;
    json args;
    std::string error;
  } cases[] = {
      {"process.run", {{"program", "binaries/orkano"}, {"sidecar", "yes"}}, "Scoped command binaries/orkano not found"},
      {"process.run", {{"program", "binaries/orkano"}, {"sidecar", 1}}, "Scoped command binaries/orkano not found"},
      {"process.run", {{"program", "binaries/orkano"}, {"sidecar", nullptr}}, "Scoped command binaries/orkano not found"},
      {"process.run", {{"program", 5}, {"sidecar", true}}, "Scoped command  not found"},
      {"process.run", {{"program", "binaries/orkano"}, {"sidecar", true}, {"args", {1}}}, "`args` must hold strings"},
      {"process.open", {{"path", 7}}, "the address `` is not allowed to be opened"},
      {"process.open", {{"path", long_address}}, "the address `" + long_address + "` is not allowed to be opened"},
      {"event.listen", {{"event", 5}, {"handler", 1}},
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
    call.origin = "lumo://localhost";
    call.command = c.command;
    call.key_ok = true;
    call.args = c.args;
    int replies = 0;
    ReplyKind kind{};
    json value;
    EXPECT_NO_THROW(rig.calls.handle(std::move(call), [&](ReplyKind k, json v) {
      ++replies;
      kind = k;
      value = std::move(v);
    })) << c.command << " " << c.args.dump().substr(0, 100);
    EXPECT_EQ(replies, 1) << c.command;
    EXPECT_EQ(kind, ReplyKind::Err) << c.command;
    EXPECT_EQ(value, c.error) << c.command << " " << c.args.dump().substr(0, 100);
  }
}

// A page's update command is answered even when no thread can be made for
// it, or when it throws: a rejection with the text, never a call left hanging
// or an exception out of the dispatcher.
TEST(PageCalls, TheUpdateCommandIsAnsweredWhenItCannotRunOrThrows) {
  std::atomic<int> runs{0};
  lumo::app::OwnCommands commands;
  commands.start_update_download = [&]() -> lumo::Result<void> {
    if (++runs == 1) throw std::runtime_error("unexpected fault");
    return lumo::fail("No update available");
  };
  lumo::test::HeadlessPageCalls rig({}, commands);
  rig.calls.set_grants(lumo::frontend::product_grants(47391));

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
      if (answer.count++ == 0) answer.promise.set_value({k, std::move(v)});
    }));
    auto future = answer.promise.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
  };

  lumo::platform::refuse_thread_starts(1);
  Answer refused;
  const auto [kind, value] = call(refused);
  lumo::platform::refuse_thread_starts(0);
  EXPECT_EQ(kind, ReplyKind::Err);
  EXPECT_TRUE(value.get<std::string>().starts_with("failed to start a thread: ")) << value;
  EXPECT_EQ(runs, 0);

  Answer thrown;
  EXPECT_EQ(call(thrown), std::make_pair(ReplyKind::Err, json("unexpected fault")));
  Answer normal;
  EXPECT_EQ(call(normal), std::make_pair(ReplyKind::Err, json("No update available")));
  EXPECT_TRUE(rig.executor.shutdown(std::chrono::seconds(5)));
  EXPECT_EQ(refused.count + thrown.count + normal.count, 3);
}

// Local pages reach own command names without a grant, so a name the shell
// does not have is "not found"; remote pages meet the grant check first. A
// keyed call whose arguments were too deep to read is answered, not dropped.
TEST(PageCalls, UnknownOwnCommandsAndUnreadableArguments) {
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
    ASSERT_EQ(replies.size(), 1u) << c.command;
    EXPECT_EQ(replies[0].first, ReplyKind::Err) << c.command;
    EXPECT_EQ(replies[0].second, c.error) << c.origin << " " << c.command;
  }
  EXPECT_TRUE(rig.shell.events().empty()) << "an unreadable emit went out";
}

// "shell.show" raises the window for a second launch (platform/base/single_instance.hpp);
// it is the shell's own operation, and no page reaches it, under any prefix.
TEST(PageCalls, NoPageReachesTheShellsOwnShowOperation) {
  lumo::test::HeadlessPageCalls rig;
  ASSERT_TRUE(rig.shell.run([] { return lumo::Result<void>(); }, [&](lumo::platform::RunEvent e) {
    if (e != lumo::platform::RunEvent::Ready) return;
    for (const char* command : {"shell.show", "window.shell.show", "webview.shell.show", "Shell.show"}) {
      for (const char* origin : {"lumo://localhost", "http://127.0.0.1:51894"}) {
        lumo::platform::IncomingCall call;
        call.window = "main";
        call.origin = origin;
        call.command = command;
        call.key_ok = true;
        call.args = {{"label", "main"}};
        ReplyKind kind = ReplyKind::Ok;
        rig.calls.handle(std::move(call), [&](ReplyKind k, json) { kind = k; });
        EXPECT_NE(kind, ReplyKind::Ok) << command << " from " << origin;
      }
    }
    EXPECT_EQ(rig.shell.shown(), 0u);
    // The shell itself can: that is how the assembly answers a second launch.
    EXPECT_TRUE(rig.shell.window_call("main", "shell.show", json::object()));
    EXPECT_EQ(rig.shell.shown(), 1u);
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
  lumo::app::ServiceHooks hooks;
  hooks.native_window = [&](const std::string& label) -> void* { return label == "main" ? &window : nullptr; };
  lumo::app::PageServices services(hooks, menus, tray);
  rig.calls.set_services(&services);

  const char* const unknown[] = {"menu.nope", "tray.nope", "image.nope", "resources.nope", "event.nope",
                                 "app.nope",  "process.nope", "event.listen.x", "menu"};
  auto grants = lumo::frontend::product_grants(51894);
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
  EXPECT_TRUE(rig.executor.shutdown(std::chrono::seconds(5)));
  EXPECT_EQ(updates, 1);
  EXPECT_EQ(answers->load(), 1);

  for (const char* command : unknown) {
    const auto replies = ask(command);
    ASSERT_EQ(replies.size(), 1u) << command;
    EXPECT_EQ(replies[0], std::make_pair(ReplyKind::Err, json(lumo::frontend::not_found_text(command))));
  }
  rig.calls.set_services(nullptr);
  EXPECT_EQ(ask("menu.new")[0].second, "Command menu.new not found");

  using Table = lumo::app::CallTable<int>;
  const Table::Handler handler = [](int) -> lumo::Result<json> { return json(nullptr); };
  const std::function<void(Table&)> refused[] = {
      [&](Table& t) { t.add("menu.new", handler); },
      [&](Table& t) { t.add("window.title", handler); },      // inside a namespace handed on whole
      [&](Table& t) { t.add_namespace("window", handler); },
      [&](Table& t) { t.add_namespace("menu", handler); },    // would take menu.new from its handler
  };
  for (const auto& second : refused) {
    Table t;
    t.add("menu.new", handler).add_namespace("window", handler);
    EXPECT_THROW(second(t), std::logic_error);
    EXPECT_EQ(t.names(), std::vector<std::string>{"menu.new"});
  }
}

}  // namespace
