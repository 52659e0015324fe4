#include "frontend/grants.hpp"

#include <algorithm>
#include <charconv>
#include <regex>

namespace lumo::frontend {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

const std::set<std::string> kOwnCommands{"start_update_download", "restart_to_update"};

const std::set<std::string> kGranted{
    // events
    "event.listen", "event.unlisten", "event.emit", "event.emit_to",
    // application
    "app.name", "app.version", "app.identifier", "app.shell_version", "app.package_kind",
    "app.supports_multiple_windows", "app.add_listener", "app.remove_listener",
    // window
    "window.list", "window.title", "window.theme", "window.inner_position", "window.outer_position",
    "window.inner_size", "window.outer_size", "window.scale_factor", "window.current_monitor",
    "window.primary_monitor", "window.available_monitors", "window.monitor_from_point", "window.cursor_position",
    "window.is_always_on_top", "window.is_closable", "window.is_decorated", "window.is_enabled",
    "window.is_focused", "window.is_fullscreen", "window.is_maximizable", "window.is_maximized",
    "window.is_minimizable", "window.is_minimized", "window.is_resizable", "window.is_visible",
    "window.toggle_maximize", "window.activity_name", "window.scene_identifier",
    // web view
    "webview.list", "webview.position", "webview.size", "webview.toggle_devtools",
    // menu
    "menu.new", "menu.create_default", "menu.append", "menu.prepend", "menu.insert", "menu.remove",
    "menu.remove_at", "menu.items", "menu.get", "menu.popup", "menu.text", "menu.set_text", "menu.is_checked",
    "menu.set_checked", "menu.is_enabled", "menu.set_enabled", "menu.set_accelerator", "menu.set_icon",
    "menu.set_as_app_menu", "menu.set_as_window_menu", "menu.set_as_help_menu", "menu.set_as_windows_menu",
    // tray
    "tray.new", "tray.get_by_id", "tray.remove_by_id", "tray.set_icon", "tray.set_icon_as_template",
    "tray.set_menu", "tray.set_show_menu_on_left_click", "tray.set_title", "tray.set_tooltip", "tray.set_visible",
    "tray.set_temp_dir_path",
    // images
    "image.new", "image.from_bytes", "image.from_path", "image.rgba", "image.size",
    // paths
    "path.basename", "path.dirname", "path.extname", "path.is_absolute", "path.join", "path.normalize",
    "path.resolve", "path.resolve_directory",
    // resources
    "resources.close",
    // child-process service
    "process.open", "process.run",
};

}  // namespace

std::optional<OriginParts> parse_origin(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  OriginParts o;
  o.scheme = lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  o.host = lower(host);
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
    o.port = static_cast<std::uint16_t>(value);
  }
  if (!o.port && o.scheme == "http") o.port = 80;
  if (!o.port && o.scheme == "https") o.port = 443;
  return o;
}

bool origin_matches(std::string_view pattern, std::string_view url) {
  const auto p = parse_origin(pattern);
  const auto u = parse_origin(url);
  return p && u && p->scheme == u->scheme && p->host == u->host && p->port == u->port;
}

PageGrants product_grants(std::uint16_t backend_port) {
  PageGrants g;
  g.windows = {"main"};
  const std::string port = std::to_string(backend_port);
  g.remote_origins = {"http://127.0.0.1:" + port, "http://localhost:" + port};
  g.operations = kGranted;
  g.remote_own_commands = kOwnCommands;
  return g;
}

const std::set<std::string>& granted_operations() { return kGranted; }
const std::set<std::string>& own_commands() { return kOwnCommands; }

bool is_local_origin(std::string_view origin) {
  const auto o = parse_origin(origin);
  return o && o->scheme == "lumo" && o->host == "localhost" && !o->port;
}

Decision decide(const PageGrants& grants, const PageCall& call) {
  if (!call.key_ok) return {Verdict::Drop, {}};
  const bool local = is_local_origin(call.origin);
  // Operations of a service are "service.operation"; every other name is one
  // of the shell's own commands, whether the shell has it or not, so a local
  // page learns "not found" where a remote one gets the grant check's answer.
  const bool own = call.command.find('.') == std::string::npos;
  const bool window_granted = std::find(grants.windows.begin(), grants.windows.end(), call.window) != grants.windows.end();
  if (local && own) return {Verdict::Allow, {}};

  bool allowed = false;
  if (window_granted) {
    const bool remote = std::any_of(grants.remote_origins.begin(), grants.remote_origins.end(),
                                    [&](const std::string& p) { return origin_matches(p, call.origin); });
    if (own) {
      allowed = remote && grants.remote_own_commands.count(call.command);
    } else if (grants.operations.count(call.command)) {
      allowed = local || remote;
    }
  }
  if (!allowed) return {Verdict::Refuse, "Command " + call.command + " not allowed by ACL"};
  return {Verdict::Allow, {}};
}

std::string not_found_text(const std::string& command) { return "Command " + command + " not found"; }

Result<void> check_event_name(std::string_view name) {
  const bool ok = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
  if (!ok) return fail("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  return {};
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
    return rest.size() >= 2 && word(rest[0]) && rest[1] != '\n' && rest[1] != '\r';
  }
  return false;
}

Result<void> check_run_scope(std::string_view program, bool sidecar, const std::vector<std::string>& args) {
  if (program != "binaries/orkano" || !sidecar)
    return fail("Scoped command " + std::string(program) + " not found");
  struct Rule {
    const char* literal;
    const char* pattern;
  };
  static const Rule rules[] = {{"__web", nullptr},     {"--port", nullptr},
                               {nullptr, R"(^\d{1,5}$)"}, {"--no-open", nullptr},
                               {"--dangerously-omit-auth", nullptr}, {"--parent-pid", nullptr},
                               {nullptr, R"(^\d{1,10}$)"}};
  constexpr std::size_t count = sizeof rules / sizeof rules[0];
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string position = std::to_string(i + 1);
    if (i >= count)
      return fail("Scoped command argument at position " + position + " is not allowed: " + std::to_string(count) +
                  " arguments expected");
    const Rule& r = rules[i];
    if (r.literal && args[i] != r.literal)
      return fail("Scoped command argument at position " + position + " must be `" + r.literal + "`");
    if (r.pattern && !std::regex_match(args[i], std::regex(r.pattern)))
      return fail("Scoped command argument at position " + position + " was found, but failed regex validation " +
                  r.pattern);
  }
  if (args.size() < count)
    return fail("Scoped command argument at position " + std::to_string(args.size() + 1) + " is missing: " +
                std::to_string(count) + " arguments expected");
  return {};
}

}  // namespace lumo::frontend

namespace lumo::frontend {
namespace embedded {
extern const std::string_view bridge_js;
}
std::string_view bridge_script() { return embedded::bridge_js; }
}  // namespace lumo::frontend
