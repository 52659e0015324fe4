#include <gtest/gtest.h>

#include <string>

#include "app/page_calls.hpp"
#include "platform/headless_shell.hpp"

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
      {"event.emit_to", {{"event", "a"}, {"target", 3}}, "missing argument `target`"},
      {"path.join", {{"paths", "a"}}, "missing array argument `paths`"},
  };

  lumo::platform::ShellSettings settings;
  lumo::platform::WindowSettings main;
  main.label = "main";
  settings.windows = {main};
  lumo::platform::HeadlessShell shell(settings);
  lumo::platform::WebShell* shell_ptr = &shell;
  lumo::platform::Executor executor;
  lumo::app::PageCalls calls(shell_ptr, executor, {"Orkano Lumo", "1.0.0", "ai.orkano.lumo", "deb", "orkano"}, {});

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
    EXPECT_NO_THROW(calls.handle(std::move(call), [&](ReplyKind k, json v) {
      ++replies;
      kind = k;
      value = std::move(v);
    })) << c.command << " " << c.args.dump().substr(0, 100);
    EXPECT_EQ(replies, 1) << c.command;
    EXPECT_EQ(kind, ReplyKind::Err) << c.command;
    EXPECT_EQ(value, c.error) << c.command << " " << c.args.dump().substr(0, 100);
  }
}

// "shell.show" raises the window for a second launch (platform/single_instance.hpp);
// it is the shell's own operation, and no page reaches it, under any prefix.
TEST(PageCalls, NoPageReachesTheShellsOwnShowOperation) {
  lumo::platform::ShellSettings settings;
  lumo::platform::WindowSettings main;
  main.label = "main";
  settings.windows = {main};
  lumo::platform::HeadlessShell shell(settings);
  lumo::platform::WebShell* shell_ptr = &shell;
  lumo::platform::Executor executor;
  lumo::app::PageCalls calls(shell_ptr, executor, {"Orkano Lumo", "1.0.0", "ai.orkano.lumo", "deb", "orkano"}, {});
  ASSERT_TRUE(shell.run([] { return lumo::Result<void>(); }, [&](lumo::platform::RunEvent e) {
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
        calls.handle(std::move(call), [&](ReplyKind k, json) { kind = k; });
        EXPECT_NE(kind, ReplyKind::Ok) << command << " from " << origin;
      }
    }
    EXPECT_EQ(shell.shown(), 0u);
    // The shell itself can: that is how the assembly answers a second launch.
    EXPECT_TRUE(shell.window_call("main", "shell.show", json::object()));
    EXPECT_EQ(shell.shown(), 1u);
    shell.request_exit();
  }));
}

}  // namespace
