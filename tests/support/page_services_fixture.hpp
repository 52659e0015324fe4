#pragma once
// The page services over recording menu and tray hosts, with two windows and
// the documents the service tests call from. Header-only: the Windows build
// compiles the unit tests against a support library of its own.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/page_services.hpp"
#include "doubles/recording_desktop.hpp"

namespace lumo::test::services_fixture {

using app::DocumentKey;
using app::PageServices;
using nlohmann::json;
using platform::MenuEntry;

struct SentEvent {
  DocumentKey to;
  std::string event;
  json payload;
};

// Two windows, each with a native handle the recording hosts see.
struct ServicesFixture {
  int main_window = 0, other_window = 0;
  platform::RecordingMenuHost menus;
  platform::RecordingTrayHost tray;
  std::vector<SentEvent> sent;
  int exits = 0;
  // The user's inputs the shell has not used yet, by window; none: no check.
  std::optional<std::map<std::string, int>> inputs;
  PageServices services{environment(), menus, tray};

  app::ServiceEnvironment environment() {
    app::ServiceEnvironment h;
    h.native_window = [this](const std::string& label) -> void* {
      if (label == "main") return &main_window;
      if (label == "other") return &other_window;
      return nullptr;
    };
    h.window_labels = [] { return std::vector<std::string>{"main", "other"}; };
    h.emit_to_document = [this](const DocumentKey& to, const std::string& event, std::string payload) {
      sent.push_back({to, event, json::parse(payload)});
    };
    h.request_exit = [this] { ++exits; };
    h.take_user_input = [this](const std::string& label) {
      if (!inputs) return true;
      if ((*inputs)[label] == 0) return false;
      --(*inputs)[label];
      return true;
    };
    h.app_name = "Orkano Lumo";
    h.app_version = "1.44.30";
    return h;
  }

  json call(const DocumentKey& doc, const std::string& op, json args = json::object()) {
    auto r = services.call(doc, "main", op, args);
    EXPECT_TRUE(r) << op << " " << args.dump() << ": " << r.error();
    return r ? r.value() : json();
  }
  std::string refused(const DocumentKey& doc, const std::string& op, json args) {
    auto r = services.call(doc, "main", op, args);
    EXPECT_FALSE(r) << op << " " << args.dump();
    return r ? std::string() : r.error();
  }
};

inline const DocumentKey kPage{1, 1, "http://127.0.0.1:51894"};
inline const DocumentKey kFrame{1, 2, "http://localhost:51894"};  // a frame in the same view
inline const DocumentKey kNextPage{1, 3, "http://127.0.0.1:51894"};  // the same view after a navigation

inline std::vector<std::uint8_t> fixture_bytes(const std::string& name) {
  std::ifstream in(std::string(LUMO_SOURCE_DIR) + "/tests/unit/fixtures/images/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// `n` plain items for menu.new or menu.append.
inline json items_of(std::size_t n) { return json(std::vector<json>(n, json{{"text", "x"}})); }

// What the service tests name plainly.
using Fixture = ServicesFixture;

}  // namespace lumo::test::services_fixture
