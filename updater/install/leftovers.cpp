/*
 * Builds the hand-off's folder names and recognises them again later, so that old folders can be
 * removed from the temp folder without touching others. Making and recognising share the marker,
 * and a change to the name's layout must be made in both. Removal first lists the matching entries
 * and then deletes them one by one.
 */
#include "updater/install/leftovers.hpp"

#include <cstdio>

#include "common/semver.hpp"
#include "platform/base/folders.hpp"
#include "platform/base/log.hpp"

namespace lumo::updater {
namespace {

constexpr std::string_view kMarker = "-updater-";
constexpr std::size_t kRandomLength = 6;

// Covers ASCII only and ignores the locale, unlike std::isalnum.
bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string utf8_of(const std::filesystem::path& p) {
  const auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace

std::string installer_folder_name(std::string_view product_name, std::string_view version,
                                  std::string_view random_part) {
  std::string name(product_name);
  name += '-';
  name += version;
  name += kMarker;
  name += random_part;
  return name;
}

bool is_installer_folder_name(std::string_view name, std::string_view product_name) {
  if (product_name.empty() || !name.starts_with(product_name) || name.size() <= product_name.size() ||
      name[product_name.size()] != '-')
    return false;
  // Peels the name from both ends. With product "App", "App-1.2.3-updater-aB3xY9" loses "App-",
  // then "aB3xY9", then the marker, leaving "1.2.3". Working from the end lets the version contain
  // dashes of its own.
  name.remove_prefix(product_name.size() + 1);
  if (name.size() < kMarker.size() + kRandomLength) return false;
  const std::string_view random_part = name.substr(name.size() - kRandomLength);
  for (char c : random_part)
    if (!is_alnum(c)) return false;
  name.remove_suffix(kRandomLength);
  if (!name.ends_with(kMarker)) return false;
  name.remove_suffix(kMarker.size());
  // Only the version text the hand-off writes: a parsed version's own form.
  auto version = common::parse_version(name);
  return version && version->to_string() == name;
}

std::vector<std::filesystem::path> remove_leftover_installer_folders(const std::filesystem::path& temp,
                                                                     std::string_view product_name,
                                                                     std::stop_token stop) {
  std::vector<std::filesystem::path> candidates;
  std::error_code ec;
  // Matches are only collected here, so nothing is deleted while the folder is being listed.
  for (std::filesystem::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().u8string();
    if (is_installer_folder_name(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()),
                                 product_name))
      candidates.push_back(it->path());
  }
  if (ec) {
    platform::log_note("could not look for leftover update folders in " + utf8_of(temp) + ": " + ec.message());
    // A listing that breaks off midway drops the matches found so far; nothing is removed.
    return {};
  }

  std::vector<std::filesystem::path> removed;
  for (const auto& folder : candidates) {
    // Checked between folders only, so a stop request never interrupts a removal halfway.
    if (stop.stop_requested()) break;
    auto outcome = platform::remove_folder_unless_in_use(folder);
    if (!outcome)
      platform::log_note("could not remove the leftover update folder " + utf8_of(folder) + ": " + outcome.error());
    else if (*outcome == platform::FolderRemoval::removed) removed.push_back(folder);
  }
  return removed;
}

}  // namespace lumo::updater
