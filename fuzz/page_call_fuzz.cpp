// A page call from any page: the posted body, the origin the engine reports,
// the window and the command, through the body reader, the grant decision and
// the dispatcher, on a shell without windows.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/page_calls.hpp"
#include "check.hpp"
#include "frontend/grants.hpp"
#include "platform/call_body.hpp"
#include "platform/headless_shell.hpp"

using namespace lumo;
using nlohmann::json;

namespace {

constexpr std::uint16_t kPort = 51894;
const std::string kKey = "k3yOfThisRun0123456789abcdefABCD";

const char* const kOrigins[] = {
    "lumo://localhost", "http://127.0.0.1:51894", "http://localhost:51894", "http://127.0.0.1:51895",
    "https://127.0.0.1:51894", "null", "http://evil.example", "LUMO://LOCALHOST", "lumo://localhost:1",
    "http://user@127.0.0.1:51894", "http://[::1]:51894", "",
};
const char* const kWindows[] = {"main", "other", ""};
const char* const kExtraCommands[] = {"start_update_download", "restart_to_update", "nope", "window.", ""};

std::string pick_command(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0: {
      const auto& ops = frontend::granted_operations();
      auto it = ops.begin();
      std::advance(it, in.ConsumeIntegralInRange<std::size_t>(0, ops.size() - 1));
      return *it;
    }
    case 1: return in.PickValueInArray(kExtraCommands);
    default: return in.ConsumeRandomLengthString(64);
  }
}

// What may never be allowed, whatever the table says in detail.
void check_decision(const frontend::PageGrants& grants, const frontend::PageCall& call, const frontend::Decision& d) {
  if (!call.key_ok) {
    FUZZ_CHECK(d.verdict == frontend::Verdict::Drop);
    return;
  }
  FUZZ_CHECK(d.verdict != frontend::Verdict::Drop);
  if (d.verdict == frontend::Verdict::Refuse) {
    FUZZ_CHECK(d.error == "Command " + call.command + " not allowed by ACL");
    return;
  }
  const bool local = frontend::is_local_origin(call.origin);
  bool remote = false;
  for (const auto& pattern : grants.remote_origins) remote = remote || frontend::origin_matches(pattern, call.origin);
  FUZZ_CHECK(local || remote);  // no other origin is ever allowed anything
  const bool own = frontend::own_commands().count(call.command) > 0;
  if (!(local && own)) {
    FUZZ_CHECK(call.window == "main");
    FUZZ_CHECK(own ? remote && grants.remote_own_commands.count(call.command) : grants.operations.count(call.command));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool backend_known = in.ConsumeBool();
  platform::IncomingCall call;
  call.window = in.ConsumeBool() ? std::string(in.PickValueInArray(kWindows)) : in.ConsumeRandomLengthString(16);
  call.origin = in.ConsumeBool() ? std::string(in.PickValueInArray(kOrigins)) : in.ConsumeRandomLengthString(64);
  call.command = pick_command(in);
  const std::string body = in.ConsumeRemainingBytesAsString();

  // The body: the key is recognised only when it is this run's key.
  auto read = platform::read_call_body(body, kKey);
  FUZZ_CHECK(read.args.is_object());
  FUZZ_CHECK(!(read.key_ok && platform::read_call_body(body, kKey + "x").key_ok));
  call.key_ok = read.key_ok;
  call.args = std::move(read.args);

  // Any origin the decision can read matches itself.
  if (frontend::parse_origin(call.origin)) FUZZ_CHECK(frontend::origin_matches(call.origin, call.origin));

  frontend::PageGrants grants;
  if (backend_known) {
    grants = frontend::product_grants(kPort);
  } else {  // as the dispatcher starts: local pages only
    grants.windows = {"main"};
    grants.operations = frontend::granted_operations();
  }
  const auto decision = frontend::decide(grants, {call.window, call.origin, call.command, call.key_ok});
  check_decision(grants, {call.window, call.origin, call.command, call.key_ok}, decision);

  // The dispatcher: child processes and the shell's own commands are left
  // out, they act on the machine.
  if (call.command.starts_with("process.") || frontend::own_commands().count(call.command)) return 0;
  platform::WebShell* shell_ptr = nullptr;
  platform::ShellSettings settings;
  platform::WindowSettings main_window;
  main_window.label = "main";
  main_window.title = "Orkano Lumo";
  settings.windows = {main_window};
  platform::HeadlessShell shell(settings);
  shell_ptr = &shell;
  static platform::Executor executor;
  app::PageCalls calls(shell_ptr, executor, {"Orkano Lumo", "1.44.30", "ai.orkano.lumo", "deb", "orkano"}, {});
  calls.set_grants(grants);

  int replies = 0;
  platform::ReplyKind kind{};
  json value;
  const std::string command = call.command;
  calls.handle(std::move(call), [&](platform::ReplyKind k, json v) {
    ++replies;
    kind = k;
    value = std::move(v);
  });
  FUZZ_CHECK(replies == 1);  // every call is answered once, here at once
  switch (decision.verdict) {
    case frontend::Verdict::Drop: FUZZ_CHECK(kind == platform::ReplyKind::Dropped); break;
    case frontend::Verdict::Refuse: FUZZ_CHECK(kind == platform::ReplyKind::Err && value == decision.error); break;
    case frontend::Verdict::Allow:
      FUZZ_CHECK(kind != platform::ReplyKind::Dropped);
      if (kind == platform::ReplyKind::Err) FUZZ_CHECK(value.is_string() && !value.get_ref<const std::string&>().empty());
      if (command == "app.name") FUZZ_CHECK(kind == platform::ReplyKind::Ok && value == "Orkano Lumo");
      break;
  }
  // The answer goes back to the page as text; it must always be writable.
  (void)json{{"ok", kind == platform::ReplyKind::Ok}, {"value", value}}.dump(-1, ' ', false,
                                                                              json::error_handler_t::replace);
  return 0;
}
