/*
 * Decides whether a page's call may run, and checks the values given to some operations: event
 * names, addresses to open, and a program with its arguments. decide weighs a PageCall against a
 * PageGrants table, which product_grants fills for the main window and the backend's port; origins
 * are reduced by common::origin_of before they are compared. The checks change no state and only
 * return an answer, so the caller has to act on it.
 */
#include "frontend/grants.hpp"

#include <algorithm>
#include <regex>

#include "common/url.hpp"
#include "platform/shell/event_channel.hpp"

namespace lumo::frontend {
bool origin_matches(std::string_view pattern, std::string_view url) {
  const std::string wanted = common::origin_of(pattern);
  return wanted != "null" && wanted == common::origin_of(url);
}

PageGrants product_grants(std::uint16_t backend_port, std::set<std::string> operations,
                          std::set<std::string> own_commands) {
  PageGrants g;
  g.windows = {"main"};
  const std::string port = std::to_string(backend_port);
  // Both spellings are listed because origins are compared as text and no name is looked up.
  g.remote_origins = {"http://127.0.0.1:" + port, "http://localhost:" + port};
  g.operations = std::move(operations);
  g.remote_own_commands = std::move(own_commands);
  return g;
}

bool is_local_origin(std::string_view origin) { return common::origin_of(origin) == kAssetOrigin; }

Decision decide(const PageGrants& grants, const PageCall& call) {
  // The key comes before everything else, and a dropped call carries no error text.
  if (!call.key_ok) return {Verdict::Drop, {}};
  const bool local = is_local_origin(call.origin);
  // Operations of a service are "service.operation"; every other name is one
  // of the shell's own commands, whether the shell has it or not, so a local
  // page learns "not found" where a remote one gets the grant check's answer.
  const bool own = call.command.find('.') == std::string::npos;
  const bool window_granted =
      std::find(grants.windows.begin(), grants.windows.end(), call.window) != grants.windows.end();
  // Returns before the window's grants count, so a local page may use the shell's own commands
  // from a window of any label.
  if (local && own) return {Verdict::Allow, {}};

  bool allowed = false;
  if (window_granted) {
    const bool remote = std::any_of(grants.remote_origins.begin(), grants.remote_origins.end(),
                                    [&](const std::string& p) { return origin_matches(p, call.origin); });
    if (own) {
      // A local caller has already returned for such names, so only the remote grant is left to
      // test.
      allowed = remote && grants.remote_own_commands.count(call.command);
    } else if (grants.operations.count(call.command)) {
      allowed = local || remote;
    }
  }
  // One text covers an ungranted window, origin and name, so the page cannot tell which test
  // failed.
  if (!allowed) return {Verdict::Refuse, "Command " + call.command + " not allowed by ACL"};
  return {Verdict::Allow, {}};
}

std::string not_found_text(const std::string& command) { return "Command " + command + " not found"; }

Result<void> check_event_name(std::string_view name) {
  // all_of is true for an empty range, hence the separate empty test. The unsigned parameter
  // matters because isalnum is undefined for negative values.
  const bool ok = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
  if (!ok) return fail("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  if (name.size() > platform::kMaxEventNameBytes)
    return fail("Event names may be at most " + std::to_string(platform::kMaxEventNameBytes) + " bytes long.");
  return {};
}

bool is_shell_event(std::string_view name) {
  static constexpr std::string_view kOwn[] = {"updater:state", "menu:chosen", "tray:click"};
  return std::find(std::begin(kOwn), std::end(kOwn), name) != std::end(kOwn);
}

bool open_allowed(std::string_view address) {
  // The grant's pattern ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+ read by
  // hand: std::regex matches it by recursion per character, and a long
  // address from a page overflowed the stack. After the scheme: a word
  // character, then at least one more character that is not a line end.
  static constexpr std::string_view kSchemes[] = {"mailto:", "tel:", "http://", "https://"};
  const auto word = [](char c) {  // \w: ASCII letters, digits and "_", whatever the locale
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  for (const auto scheme : kSchemes) {
    if (!address.starts_with(scheme)) continue;
    const auto rest = address.substr(scheme.size());
    // Two characters suffice because \w+ can give one back to .+: "tel:12" passes, "tel:1" is too
    // short, and "tel:+49" fails on its first character.
    return rest.size() >= 2 && word(rest[0]) && rest[1] != '\n' && rest[1] != '\r';
  }
  return false;
}

Result<void> check_run_scope(std::string_view program, bool sidecar, const std::vector<std::string>& args) {
  if (program != "binaries/orkano" || !sidecar) return fail("Scoped command " + std::string(program) + " not found");
  struct Rule {
    const char* literal;
    const char* pattern;
  };
  // Rules go by position, each with either a literal or a pattern. A full match is "__web --port
  // 8080 --no-open --dangerously-omit-auth --parent-pid 4242"; the order of the rows is the order
  // of the arguments.
  static const Rule rules[] = {{"__web", nullptr},
                               {"--port", nullptr},
                               {nullptr, R"(^\d{1,5}$)"},
                               {"--no-open", nullptr},
                               {"--dangerously-omit-auth", nullptr},
                               {"--parent-pid", nullptr},
                               {nullptr, R"(^\d{1,10}$)"}};
  constexpr std::size_t count = sizeof rules / sizeof rules[0];
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string position = std::to_string(i + 1);
    // Must come before rules[i] is read: an eighth argument has index 7, one past the table's end.
    if (i >= count)
      return fail("Scoped command argument at position " + position + " is not allowed: " + std::to_string(count) +
                  " arguments expected");
    const Rule& r = rules[i];
    if (r.literal && args[i] != r.literal)
      return fail("Scoped command argument at position " + position + " must be `" + r.literal + "`");
    // regex_match has to cover the whole argument, so "80a" fails.
    if (r.pattern && !std::regex_match(args[i], std::regex(r.pattern)))
      return fail("Scoped command argument at position " + position + " was found, but failed regex validation " +
                  r.pattern);
  }
  // Reached only when all the arguments given fit their rules; with three given, position 4 is
  // reported missing.
  if (args.size() < count)
    return fail("Scoped command argument at position " + std::to_string(args.size() + 1) +
                " is missing: " + std::to_string(count) + " arguments expected");
  return {};
}

}  // namespace lumo::frontend

namespace lumo::frontend {
namespace embedded {
// The extern is needed: a const at namespace scope otherwise has internal linkage, and the
// definition elsewhere would not be found.
extern const std::string_view bridge_js;
}
std::string_view bridge_script() { return embedded::bridge_js; }
}  // namespace lumo::frontend
