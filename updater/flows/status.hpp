#pragma once
// The update status record the pages hear as "updater:state": one compact
// JSON object, "state" first, then that kind's own fields in a fixed order.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace lumo::updater {

struct UpdateSink;

inline constexpr const char* kStatusEvent = "updater:state";

struct UpdateStatus {
  struct Idle {};
  struct Available {
    std::string version;
    std::string current;
  };
  struct Downloading {
    std::uint64_t downloaded = 0;  // size of the piece just received
    std::optional<std::uint64_t> total;
  };
  struct Ready {
    std::string version;
  };
  struct Error {
    std::string category;
    std::string message;
    std::string hint;
    std::string raw;
  };

  std::variant<Idle, Available, Downloading, Ready, Error> kind;

  static UpdateStatus idle() { return {Idle{}}; }
  static UpdateStatus available(std::string version, std::string current) {
    return {Available{std::move(version), std::move(current)}};
  }
  static UpdateStatus downloading(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    return {Downloading{downloaded, total}};
  }
  static UpdateStatus ready(std::string version) { return {Ready{std::move(version)}}; }

  const char* state() const;
};

// The wire form. Text that is not valid UTF-8 cannot travel in JSON; its
// invalid bytes are written as U+FFFD so the status still reaches the page.
std::string to_json(const UpdateStatus& status);

// Broadcasts the status to every page; never blocks on them, never fails.
void emit_update_status(const UpdateSink& sink, const UpdateStatus& status);

}  // namespace lumo::updater
