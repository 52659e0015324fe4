// A page call from any page: the posted body, the origin the engine reports,
// the window and the command, through the body reader, the grant decision and
// the dispatcher, on a shell without windows. Or a sequence of menu calls of
// one page (make, append, insert, remove, nest items it made), after each of
// which every menu is still a tree within the depth limit.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "app/page_calls.hpp"
#include "check.hpp"
#include "common/url.hpp"
#include "doubles/headless_shell.hpp"
#include "doubles/recording_desktop.hpp"
#include "frontend/grants.hpp"
#include "platform/shell/call_body.hpp"

using namespace lumo;
using nlohmann::json;

namespace {

constexpr std::uint16_t kPort = 51894;
const std::string kKey = "k3yOfThisRun0123456789abcdefABCD";

const char* const kOrigins[] = {
    "lumo://localhost",        "http://127.0.0.1:51894",
    "http://localhost:51894",  "http://127.0.0.1:51895",
    "https://127.0.0.1:51894", "null",
    "http://evil.example",     "LUMO://LOCALHOST",
    "lumo://localhost:1",      "http://user@127.0.0.1:51894",
    "http://[::1]:51894",      "",
};
const char* const kWindows[] = {"main", "other", ""};
const char* const kExtraCommands[] = {"start_update_download", "restart_to_update", "nope", "window.", ""};

std::string pick_command(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0: {
      const auto& ops = app::PageCalls::granted_operations();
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
  // A name that is not "service.operation" is an own command, whether the
  // shell has it or not (a local page then hears "not found").
  const bool own = call.command.find('.') == std::string::npos;
  if (!(local && own)) {
    FUZZ_CHECK(call.window == "main");
    FUZZ_CHECK(own ? remote && grants.remote_own_commands.count(call.command) : grants.operations.count(call.command));
  }
}

// The levels of submenus in a described item list (bounded: the walk stops
// past the limit).
int described_depth(const json& items, int level = 1) {
  int deepest = 0;
  if (level > app::kMaxMenuDepth + 1) return level;
  for (const auto& item : items) {
    deepest = std::max(deepest, level);
    if (const auto sub = item.find("items"); sub != item.end())
      deepest = std::max(deepest, described_depth(*sub, level + 1));
  }
  return deepest;
}

void collect_rids(const json& value, std::vector<std::uint64_t>& rids, int level = 0) {
  if (level > 40) return;
  if (value.is_object()) {
    if (const auto rid = value.find("rid"); rid != value.end() && rid->is_number_unsigned())
      rids.push_back(rid->get<std::uint64_t>());
    for (const auto& [k, v] : value.items()) collect_rids(v, rids, level + 1);
  } else if (value.is_array()) {
    for (const auto& v : value) collect_rids(v, rids, level + 1);
  }
}

json pick_rid(FuzzedDataProvider& in, const std::vector<std::uint64_t>& rids) {
  if (rids.empty() || in.ConsumeIntegralInRange(0, 7) == 0) return in.ConsumeIntegralInRange<std::uint64_t>(0, 64);
  return rids[in.ConsumeIntegralInRange<std::size_t>(0, rids.size() - 1)];
}

// Item specs: objects, submenus of them, and items the page made before.
json item_specs(FuzzedDataProvider& in, const std::vector<std::uint64_t>& rids, int level) {
  json list = json::array();
  const int n = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < n && in.remaining_bytes() > 0; ++i) {
    switch (in.ConsumeIntegralInRange(0, 4)) {
      case 0: list.push_back(pick_rid(in, rids)); break;
      case 1: list.push_back({{"text", "x"}, {"kind", "check"}}); break;
      case 2: {  // a chain of submenus, deep enough to pass the limit
        json chain = {{"text", "leaf"}};
        const int levels = in.ConsumeIntegralInRange(1, 24);
        for (int l = 1; l < levels; ++l) chain = {{"items", json::array({chain})}};
        list.push_back(chain);
        break;
      }
      default:
        list.push_back({{"kind", "submenu"}, {"items", level < 24 ? item_specs(in, rids, level + 1) : json::array()}});
    }
  }
  return list;
}

// The page-call dispatcher and the menu, tray and image services over a
// shell without windows and hosts that only record. `backend` names the
// program process.run would start.
struct Rig {
  explicit Rig(const std::string& backend)
      : shell(settings()),
        calls(shell, executor(), {"Orkano Lumo", "1.44.30", "ai.orkano.lumo", "deb", backend}, {}),
        services(hooks(shell), menus, tray) {
    calls.set_services(&services);
  }

  static platform::ShellSettings settings() {
    platform::ShellSettings s;
    platform::WindowSettings main_window;
    main_window.label = "main";
    main_window.title = "Orkano Lumo";
    s.windows = {main_window};
    return s;
  }
  static platform::Executor& executor() {
    static platform::Executor e;
    return e;
  }
  static app::ServiceEnvironment hooks(platform::HeadlessShell& shell) {
    app::ServiceEnvironment h;
    h.native_window = [&shell](const std::string& label) -> void* {
      return shell.has_window(label) ? &shell : nullptr;
    };
    h.window_labels = [] { return std::vector<std::string>{"main"}; };
    return h;
  }

  platform::HeadlessShell shell;
  app::PageCalls calls;
  platform::RecordingMenuHost menus;
  platform::RecordingTrayHost tray;
  app::PageServices services;
};

int menu_sequence(FuzzedDataProvider& in) {
  Rig rig("none");
  auto& calls = rig.calls;
  auto& services = rig.services;

  static const char* const kOps[] = {
      "menu.new",       "menu.append",     "menu.prepend", "menu.insert", "menu.remove",
      "menu.remove_at", "resources.close", "menu.items",   "menu.get",    "menu.set_as_window_menu",
      "tray.new"};
  std::vector<std::uint64_t> rids, made_menus;
  for (int step = 0; step < 48 && in.remaining_bytes() > 0; ++step) {
    platform::IncomingCall call;
    call.window = "main";
    call.origin = "lumo://localhost";
    call.document = 1;
    call.key_ok = true;
    call.command = in.PickValueInArray(kOps);
    json args = json::object();
    if (call.command != "menu.new" && call.command != "tray.new") args["rid"] = pick_rid(in, rids);
    if (call.command == "menu.new" || call.command.starts_with("menu.append") || call.command == "menu.prepend" ||
        call.command == "menu.insert")
      args["items"] = item_specs(in, rids, 1);
    if (call.command == "menu.insert" || call.command == "menu.remove_at")
      args["position"] = in.ConsumeIntegralInRange(0, 4);
    if (call.command == "menu.remove") args["item"] = pick_rid(in, rids);
    if (call.command == "menu.get") args["id"] = "x";
    if (call.command == "tray.new") args["menu"] = pick_rid(in, rids);
    call.args = std::move(args);
    int replies = 0;
    json value;
    platform::ReplyKind kind{};
    const std::string command = call.command;
    calls.handle(std::move(call), [&](platform::ReplyKind k, json v) {
      ++replies;
      kind = k;
      value = std::move(v);
    });
    FUZZ_CHECK(replies == 1);
    if (kind == platform::ReplyKind::Ok) {
      collect_rids(value, rids);
      if (command == "menu.new") made_menus.push_back(value["rid"].get<std::uint64_t>());
    } else {
      FUZZ_CHECK(kind == platform::ReplyKind::Err && value.is_string());
    }
    // Every menu and submenu is still a tree within the limit: describing it ends.
    for (const auto rid : rids) {
      const auto items = services.call({0, 1, "lumo://localhost"}, "main", "menu.items", {{"rid", rid}});
      if (items) FUZZ_CHECK(described_depth(*items) <= app::kMaxMenuDepth);
    }
    std::sort(rids.begin(), rids.end());
    rids.erase(std::unique(rids.begin(), rids.end()), rids.end());
  }
  services.document_gone(1);
  FUZZ_CHECK(services.resource_count() == 0);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) return menu_sequence(in);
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
  call.args_too_deep = read.too_deep;
  call.args = std::move(read.args);

  // Any origin the decision can read matches itself.
  if (common::origin_of(call.origin) != "null") FUZZ_CHECK(frontend::origin_matches(call.origin, call.origin));

  frontend::PageGrants grants;
  if (backend_known) {
    grants = frontend::product_grants(kPort, app::PageCalls::granted_operations(), app::PageCalls::own_commands());
  } else {  // as the dispatcher starts: local pages only
    grants.windows = {"main"};
    grants.operations = app::PageCalls::granted_operations();
  }
  const auto decision = frontend::decide(grants, {call.window, call.origin, call.command, call.key_ok});
  check_decision(grants, {call.window, call.origin, call.command, call.key_ok}, decision);

  // The checks on the arguments of the services that act on the machine.
  const auto text_arg = [&](const char* name) {
    const auto it = call.args.find(name);
    return it != call.args.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string address = text_arg("path");
  const bool open_ok = frontend::open_allowed(address);
  if (address.size() < 2048) {  // the pattern as the grant writes it, where the matcher's recursion is safe
    static const std::regex pattern(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
    FUZZ_CHECK(open_ok ==
               std::regex_search(address.begin(), address.end(), pattern, std::regex_constants::match_continuous));
  }
  std::vector<std::string> run_args;
  if (const auto list = call.args.find("args"); list != call.args.end() && list->is_array())
    for (const auto& a : *list)
      if (a.is_string()) run_args.push_back(a.get<std::string>());
  const bool sidecar = call.args.value("sidecar", json(false)).is_boolean() && call.args.value("sidecar", false);
  if (frontend::check_run_scope(text_arg("program"), sidecar, run_args)) {
    FUZZ_CHECK(text_arg("program") == "binaries/orkano" && sidecar && run_args.size() == 7);
    FUZZ_CHECK(run_args[0] == "__web" && run_args[5] == "--parent-pid");
  }
  if (frontend::check_event_name(text_arg("event")))
    FUZZ_CHECK(text_arg("event").find_first_of(" .\"'<>\\") == std::string::npos);

  // The dispatcher. The shell's own commands and opening an allowed address
  // act on the machine and are left out; the program process.run would start
  // does not exist, so its start fails.
  // Reading an image file reads the machine's files: left out too.
  if (app::PageCalls::own_commands().count(call.command) || (call.command == "process.open" && open_ok) ||
      call.command == "image.from_path")
    return 0;
  Rig rig("lumo-fuzz-no-such-program");
  auto& calls = rig.calls;
  auto& services = rig.services;
  calls.set_grants(grants);
  // The decision before the body is read is the same decision: what the
  // grants refuse is refused with the same text, whatever the key.
  {
    using Gate = platform::CallGate::Verdict;
    const auto gate = calls.gate(call.window, call.origin, call.command);
    const auto keyed = frontend::decide(grants, {call.window, call.origin, call.command, true});
    if (keyed.verdict == frontend::Verdict::Refuse)
      FUZZ_CHECK(gate.verdict == Gate::Refuse && gate.error == keyed.error);
    else FUZZ_CHECK(gate.verdict != Gate::Refuse);
    if (gate.verdict == Gate::Allow) FUZZ_CHECK(gate.body_limit >= platform::kMaxCallBodyBytes);
    if (gate.verdict == Gate::NotFound) FUZZ_CHECK(gate.error == frontend::not_found_text(call.command));
  }
  // Some resources made before the call, so it can find something to act on.
  // (The shell ties a call to its document by the document's channel; here every call is document 1's.)
  call.document = 1;
  for (const char* op : {"menu.new", "tray.new"})
    (void)services.call({0, 1, "lumo://localhost"}, "main", op, json{{"items", {{{"text", "x"}, {"kind", "check"}}}}});
  (void)services.call({0, 1, "lumo://localhost"}, "main", "image.new",
                      json{{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});

  // The answer may come from the executor's thread (process.run).
  struct Answer {
    std::mutex mutex;
    std::condition_variable done;
    int replies = 0;
    platform::ReplyKind kind{};
    json value;
  };
  const auto answer = std::make_shared<Answer>();
  const std::string command = call.command;
  calls.handle(std::move(call), [answer](platform::ReplyKind k, json v) {
    std::lock_guard lock(answer->mutex);
    ++answer->replies;
    answer->kind = k;
    answer->value = std::move(v);
    answer->done.notify_all();
  });
  std::unique_lock lock(answer->mutex);
  FUZZ_CHECK(answer->done.wait_for(lock, std::chrono::seconds(5), [&] { return answer->replies > 0; }));
  FUZZ_CHECK(answer->replies == 1);  // every call is answered, once
  const auto kind = answer->kind;
  const json& value = answer->value;
  switch (decision.verdict) {
    case frontend::Verdict::Drop: FUZZ_CHECK(kind == platform::ReplyKind::Dropped); break;
    case frontend::Verdict::Refuse: FUZZ_CHECK(kind == platform::ReplyKind::Err && value == decision.error); break;
    case frontend::Verdict::Allow:
      FUZZ_CHECK(kind != platform::ReplyKind::Dropped);
      if (kind == platform::ReplyKind::Err)
        FUZZ_CHECK(value.is_string() && !value.get_ref<const std::string&>().empty());
      if (command == "app.name") FUZZ_CHECK(kind == platform::ReplyKind::Ok && value == "Orkano Lumo");
      // Every granted service operation exists.
      if (kind == platform::ReplyKind::Err && app::PageCalls::granted_operations().count(command))
        FUZZ_CHECK(value.get_ref<const std::string&>() != frontend::not_found_text(command));
      break;
  }
  // The answer goes back to the page as text; it must always be writable.
  (void)json{{"ok", kind == platform::ReplyKind::Ok}, {"value", value}}.dump(-1, ' ', false,
                                                                             json::error_handler_t::replace);
  return 0;
}
