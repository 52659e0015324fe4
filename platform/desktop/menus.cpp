#include "platform/desktop/menus.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace lumo::platform {
namespace {

constexpr std::array<std::pair<Predefined, std::string_view>, 13> kPredefined{{
    {Predefined::Separator, "separator"},
    {Predefined::Copy, "copy"},
    {Predefined::Cut, "cut"},
    {Predefined::Paste, "paste"},
    {Predefined::SelectAll, "select_all"},
    {Predefined::Undo, "undo"},
    {Predefined::Redo, "redo"},
    {Predefined::Minimize, "minimize"},
    {Predefined::Maximize, "maximize"},
    {Predefined::Fullscreen, "fullscreen"},
    {Predefined::CloseWindow, "close_window"},
    {Predefined::Quit, "quit"},
    {Predefined::About, "about"},
}};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

Predefined predefined_from_name(std::string_view name) {
  for (const auto& [p, n] : kPredefined)
    if (n == name) return p;
  return Predefined::None;
}

std::string_view predefined_name(Predefined p) {
  for (const auto& [q, n] : kPredefined)
    if (q == p) return n;
  return "";
}

Result<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator a;
  if (text.empty() || text.size() > 64) return fail("the accelerator `" + std::string(text) + "` is not valid");
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto plus = text.find('+', start);
    parts.emplace_back(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  const auto bad = [&] { return fail("the accelerator `" + std::string(text) + "` is not valid"); };
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string m = lower(parts[i]);
    if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control") a.ctrl = true;
    else if (m == "shift") a.shift = true;
    else if (m == "alt" || m == "option") a.alt = true;
    else if (m == "super" || m == "meta" || m == "cmd" || m == "command") a.super = true;
    else return bad();
  }
  const std::string key = parts.back();
  const std::string k = lower(key);
  if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]))) {
    a.key = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(key[0]))));
    return a;
  }
  if (k.size() >= 2 && k.size() <= 3 && k[0] == 'f' && std::all_of(k.begin() + 1, k.end(), ::isdigit)) {
    const int n = std::stoi(k.substr(1));
    if (n < 1 || n > 24) return bad();
    a.key = "F";
    a.key += std::to_string(n);
    return a;
  }
  static constexpr std::pair<std::string_view, std::string_view> named[] = {
      {"plus", "Plus"},     {"minus", "Minus"},   {"space", "Space"},       {"tab", "Tab"},
      {"enter", "Enter"},   {"return", "Enter"},  {"escape", "Escape"},     {"esc", "Escape"},
      {"backspace", "Backspace"}, {"delete", "Delete"}, {"insert", "Insert"}, {"home", "Home"},
      {"end", "End"},       {"pageup", "PageUp"}, {"pagedown", "PageDown"}, {"up", "Up"},
      {"down", "Down"},     {"left", "Left"},     {"right", "Right"},       {",", "Comma"},
      {"comma", "Comma"},   {".", "Period"},      {"period", "Period"},     {"/", "Slash"}};
  for (const auto& [name, canonical] : named) {
    if (k == name) {
      a.key = canonical;
      return a;
    }
  }
  return bad();
}

std::string accelerator_label(const Accelerator& a) {
  std::string out;
  if (a.ctrl) out += "Ctrl+";
  if (a.alt) out += "Alt+";
  if (a.shift) out += "Shift+";
  if (a.super) out += "Super+";
  if (a.key == "Plus") return out + "+";
  if (a.key == "Comma") return out + ",";
  if (a.key == "Period") return out + ".";
  if (a.key == "Slash") return out + "/";
  return out + a.key;
}

}  // namespace lumo::platform
