/*
 * Names the predefined menu items and reads and writes keyboard accelerators. One table serves the
 * lookups by name, by item and for the system's wording. The accelerator parser reduces the
 * spellings it accepts to modifier flags and one canonical key name, and the label writer relies
 * on those exact names.
 */
#include "platform/desktop/menus.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace lumo::platform {
namespace {

// Each predefined item: its name in a page's call, and what it shows when the
// page gives no text or accelerator, as each system's own menus word it.
struct PredefinedRow {
  Predefined item;
  std::string_view name;
  std::string_view linux_label, windows_label;
  std::string_view linux_accelerator, windows_accelerator;
};
// A new item needs a row here and a larger array size; an item without a row has no name and an
// empty look. The texts are literals, so views returned from the table stay valid for the whole
// run.
constexpr std::array<PredefinedRow, 13> kPredefined{{
    {Predefined::Separator, "separator", "", "", "", ""},
    {Predefined::Copy, "copy", "Copy", "Copy", "Ctrl+C", "Ctrl+C"},
    {Predefined::Cut, "cut", "Cut", "Cut", "Ctrl+X", "Ctrl+X"},
    {Predefined::Paste, "paste", "Paste", "Paste", "Ctrl+V", "Ctrl+V"},
    {Predefined::SelectAll, "select_all", "Select All", "Select All", "Ctrl+A", "Ctrl+A"},
    {Predefined::Undo, "undo", "Undo", "Undo", "Ctrl+Z", "Ctrl+Z"},
    {Predefined::Redo, "redo", "Redo", "Redo", "Ctrl+Shift+Z", "Ctrl+Y"},
    {Predefined::Minimize, "minimize", "Minimize", "Minimize", "", ""},
    {Predefined::Maximize, "maximize", "Maximize", "Maximize", "", ""},
    {Predefined::Fullscreen, "fullscreen", "Toggle Full Screen", "Toggle Full Screen", "", ""},
    {Predefined::CloseWindow, "close_window", "Close Window", "Close Window", "", ""},
    {Predefined::Quit, "quit", "Quit", "Exit", "Ctrl+Q", ""},
    {Predefined::About, "about", "About", "About", "", ""},
}};

std::string lower(std::string_view s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char may hold.
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

// The match is exact and case-sensitive: "copy" is found, "Copy" gives None.
Predefined predefined_from_name(std::string_view name) {
  for (const auto& row : kPredefined)
    if (row.name == name) return row.item;
  return Predefined::None;
}

std::string_view predefined_name(Predefined p) {
  for (const auto& row : kPredefined)
    if (row.item == p) return row.name;
  return "";
}

PredefinedLook predefined_look(Predefined p) {
  for (const auto& row : kPredefined)
    if (row.item == p) {
#ifdef _WIN32
      return {row.windows_label, row.windows_accelerator};
#else
      return {row.linux_label, row.linux_accelerator};
#endif
    }
  return {};
}

Result<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator a;
  if (text.empty() || text.size() > 64) return fail("the accelerator `" + std::string(text) + "` is not valid");
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Splits at every plus sign and keeps empty parts. "Ctrl++" becomes "Ctrl", "" and "", and the
  // empty modifier is refused, so the plus key has to be written "Plus".
  for (;;) {
    const auto plus = text.find('+', start);
    parts.emplace_back(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  const auto bad = [&] { return fail("the accelerator `" + std::string(text) + "` is not valid"); };
  // All parts but the last must be modifiers, in any order and any case; a repeated one merely
  // sets its flag again. Note that "cmd" means Super while "cmdorctrl" means Ctrl.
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
  // A single letter or digit is stored in upper case. This also takes "f" alone as the letter, as
  // a function key needs at least one digit.
  if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]))) {
    a.key = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(key[0]))));
    return a;
  }
  // At most two digits get through, so std::stoi can neither fail nor overflow.
  if (k.size() >= 2 && k.size() <= 3 && k[0] == 'f' && std::all_of(k.begin() + 1, k.end(), ::isdigit)) {
    const int n = std::stoi(k.substr(1));
    if (n < 1 || n > 24) return bad();
    a.key = "F";
    // Writing the number anew drops a leading zero, so "f05" becomes "F5".
    a.key += std::to_string(n);
    return a;
  }
  // The left side is compared in lower case, the right side is the stored name. Several spellings
  // may share one name, as "esc" and "escape" do; accelerator_label tests for some of these names,
  // so change both together.
  static constexpr std::pair<std::string_view, std::string_view> named[] = {
      {"plus", "Plus"},     {"minus", "Minus"},   {"space", "Space"},
      {"tab", "Tab"},       {"enter", "Enter"},   {"return", "Enter"},
      {"escape", "Escape"}, {"esc", "Escape"},    {"backspace", "Backspace"},
      {"delete", "Delete"}, {"insert", "Insert"}, {"home", "Home"},
      {"end", "End"},       {"pageup", "PageUp"}, {"pagedown", "PageDown"},
      {"up", "Up"},         {"down", "Down"},     {"left", "Left"},
      {"right", "Right"},   {",", "Comma"},       {"comma", "Comma"},
      {".", "Period"},      {"period", "Period"}, {"/", "Slash"}};
  for (const auto& [name, canonical] : named) {
    if (k == name) {
      a.key = canonical;
      return a;
    }
  }
  return bad();
}

// The modifiers come out in a fixed order whatever the input had: "shift+ctrl+comma" is shown as
// "Ctrl+Shift+,". This is display text and not always readable by parse_accelerator, since the
// Plus key gives "Ctrl++".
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
