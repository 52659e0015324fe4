// Calls a careless or hostile page may send, in sequences, through the body
// reading and the dispatch the shells use: each gets its answer, and the
// next ordinary call is still answered.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "app/page_services.hpp"
#include "common/base64.hpp"
#include "doubles/recording_desktop.hpp"
#include "frontend/grants.hpp"
#include "platform/shell/call_body.hpp"
#include "platform/shell/event_channel.hpp"
#include "support/page_calls.hpp"

namespace {

using lumo::platform::ReplyKind;
using nlohmann::json;

constexpr char kKey[] = "run-key-0123456789";
constexpr char kOrigin[] = "http://127.0.0.1:51894";

struct Answer {
  ReplyKind kind = ReplyKind::Dropped;
  json value;
  int replies = 0;
  bool read = false;  // the body was read
};

struct Rig {
  lumo::test::HeadlessPageCalls page;
  lumo::platform::RecordingMenuHost menus;
  lumo::platform::RecordingTrayHost tray;
  int window = 0;
  lumo::app::PageServices services{hooks(), menus, tray};

  Rig() {
    page.calls.set_grants(lumo::frontend::product_grants(51894));
    page.calls.set_services(&services);
  }
  ~Rig() { page.calls.set_services(nullptr); }

  lumo::app::ServiceEnvironment hooks() {
    lumo::app::ServiceEnvironment h;
    h.native_window = [this](const std::string& label) -> void* { return label == "main" ? &window : nullptr; };
    h.window_labels = [] { return std::vector<std::string>{"main"}; };
    return h;
  }

  // As a shell serves a POST: the grant from the head (window, origin,
  // command), then the size, then the key, then the dispatch.
  Answer post(const std::string& command, const std::string& body, const std::string& origin = kOrigin) {
    Answer a;
    const auto gate = page.calls.gate("main", origin, command);
    if (gate.verdict != lumo::platform::CallGate::Verdict::Allow) {
      a.kind = ReplyKind::Err;
      a.value = gate.error;
      a.replies = 1;
      return a;
    }
    if (body.size() > gate.body_limit) {
      a.kind = ReplyKind::Err;
      a.value = json::parse(lumo::platform::too_large_answer(command, gate.body_limit))["error"];
      a.replies = 1;
      return a;
    }
    a.read = true;
    auto read = lumo::platform::read_call_body(body, kKey);
    if (read.too_many) {
      a.kind = ReplyKind::Err;
      a.value = "the arguments of " + command + " hold too many values";
      a.replies = 1;
      return a;
    }
    lumo::platform::IncomingCall call;
    call.window = "main";
    call.view = 1;
    call.document = 1;
    call.origin = origin;
    call.command = command;
    call.key_ok = read.key_ok;
    call.args_too_deep = read.too_deep;
    call.args = std::move(read.args);
    page.calls.handle(std::move(call), [&](ReplyKind k, json v) {
      ++a.replies;
      a.kind = k;
      a.value = std::move(v);
    });
    return a;
  }
  // The rid the next resource gets (rids are handed out in order).
  std::uint64_t next_rid() {
    const auto made = call("menu.new", json::object()).value["rid"].get<std::uint64_t>();
    call("resources.close", {{"rid", made}});
    return made + 1;
  }
  Answer call(const std::string& command, const json& args) {
    return post(command, json{{"key", kKey}, {"args", args}}.dump());
  }
};

using Vars = std::map<std::string, json>;

struct Step {
  std::string command;
  std::function<json(Vars&)> args;
  // "" for a success, "dropped", or a text the error must contain.
  std::string expect;
  std::function<void(Vars&, const json&)> keep = nullptr;
  std::function<std::string(Vars&)> body = nullptr;  // a raw body instead of `args`
  std::string origin = kOrigin;  // the origin the engine reports
  bool unread = false;  // answered without its body being read
};

json nested_submenus(int levels) {
  json item = {{"text", "leaf"}};
  for (int i = 0; i < levels - 1; ++i) item = {{"items", json::array({item})}};
  return json::array({item});
}

// The rid of the submenu `levels` below the first item of a described menu.
json deepest(const json& described, int levels) {
  json at = described[0];
  for (int i = 1; i < levels; ++i) at = at["items"][0];
  return at["rid"];
}

std::vector<std::uint8_t> fixture_bytes(const std::string& name) {
  std::ifstream in(std::string(LUMO_SOURCE_DIR) + "/tests/unit/fixtures/images/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

json empty_items(std::size_t n) { return json(std::vector<json>(n, json::object())); }

std::string base64_of_size(std::size_t bytes) {
  return lumo::common::base64_encode(std::vector<std::uint8_t>(bytes, 0x7f));
}

TEST(HostilePage, EverySequenceIsAnsweredAndTheShellGoesOn) {
  Rig rig;
  const std::string key = kKey;
  const auto args = [](json a) { return [a](Vars&) { return a; }; };
  const std::string mid_image = base64_of_size(600u * 600u * 4u);
  const std::string largest_png = lumo::common::base64_encode(fixture_bytes("grey-4096.png"));
  const std::vector<Step> steps = {
      // A menu inside itself, through an item nested in a new submenu.
      {"menu.new", args({{"items", {{{"items", {{{"kind", "submenu"}}}}}}}}), "",
       [](Vars& v, const json& a) {
         v["M"] = a["rid"];
         v["P"] = a["items"][0]["rid"];
         v["S"] = a["items"][0]["items"][0]["rid"];
       }},
      {"menu.remove",
       [](Vars& v) {
         return json{{"rid", v["M"]}, {"item", v["P"]}};
       },
       ""},
      {"menu.append",
       [](Vars& v) {
         return json{{"rid", v["S"]}, {"items", {{{"items", {v["P"]}}}}}};
       },
       "a menu cannot hold itself"},
      {"menu.append",
       [](Vars& v) {
         return json{{"rid", v["S"]}, {"items", {v["P"]}}};
       },
       "a menu cannot hold itself"},
      {"menu.items",
       [](Vars& v) {
         return json{{"rid", v["S"]}};
       },
       "", [](Vars&, const json& a) { EXPECT_EQ(a, json::array()); }},
      // An item in a menu already, nested in a new item, and one named twice.
      {"menu.append",
       [](Vars& v) {
         return json{{"rid", v["M"]}, {"items", {{{"items", {v["S"]}}}}}};
       },
       "is already in a menu"},
      {"menu.new", args({{"items", {{{"text", "loose"}}}}}), "",
       [](Vars& v, const json& a) {
         v["L"] = a["items"][0]["rid"];
         v["M2"] = a["rid"];
       }},
      {"menu.remove",
       [](Vars& v) {
         return json{{"rid", v["M2"]}, {"item", v["L"]}};
       },
       ""},
      {"menu.append",
       [](Vars& v) {
         return json{{"rid", v["M"]}, {"items", {v["L"], {{"items", {v["L"]}}}}}};
       },
       "is named twice"},
      {"menu.items",
       [](Vars& v) {
         return json{{"rid", v["M"]}};
       },
       "", [](Vars&, const json& a) { EXPECT_EQ(a, json::array()); }},
      // Depth over the whole tree: 16 levels, not 17; nor by appending below
      // the 16th, nor by inserting an existing submenu of two levels there.
      {"menu.new", args({{"items", nested_submenus(16)}}), "",
       [](Vars& v, const json& a) {
         v["D"] = a["rid"];
         v["D15"] = deepest(a["items"], 15);
         v["D16"] = deepest(a["items"], 16);
       }},
      {"menu.new", args({{"items", nested_submenus(17)}}), "at most 16 levels"},
      {"menu.new", args({{"items", nested_submenus(100)}}), "at most 16 levels"},
      {"menu.append",
       [](Vars& v) {
         return json{{"rid", v["D15"]}, {"items", nested_submenus(2)}};
       },
       "at most 16 levels"},
      {"menu.new", args({{"items", nested_submenus(2)}}), "",
       [](Vars& v, const json& a) {
         v["T"] = a["rid"];
         v["T1"] = a["items"][0]["rid"];
       }},
      {"menu.remove",
       [](Vars& v) {
         return json{{"rid", v["T"]}, {"item", v["T1"]}};
       },
       ""},
      {"menu.append",
       [](Vars& v) {
         return json{{"rid", v["D15"]}, {"items", {v["T1"]}}};
       },
       "at most 16 levels"},
      {"menu.items",
       [](Vars& v) {
         return json{{"rid", v["D"]}};
       },
       ""},
      // Bodies: nested past the parser's limit, keyless, over the size limit.
      {"menu.new", nullptr, "nested more than 256 levels", nullptr,
       [](Vars&) {
         return R"({"key":")" + std::string(kKey) + R"(","args":{"a":)" + std::string(300, '[') +
                std::string(300, ']') + "}}";
       }},
      {"menu.new", nullptr, "dropped", nullptr, [](Vars&) { return R"({"key":"wrong","args":{}})"; }},
      {"menu.new", nullptr, "dropped", nullptr, [](Vars&) { return std::string(100, '[') + "\"key\""; }},
      {"app.name", nullptr, "are larger than 4194304 bytes", nullptr,
       [key](Vars&) { return R"({"key":")" + key + R"(","args":{"pad":")" + std::string(5u << 20, 'x') + "\"}}"; }},
      {"image.from_bytes", nullptr, "are larger than 50331648 bytes", nullptr,
       [key](Vars&) { return R"({"key":")" + key + R"(","args":{"bytes":")" + std::string(49u << 20, 'A') + "\"}}"; }},
      {"menu.new", nullptr, "are larger than 4194304 bytes", nullptr,
       [](Vars&) { return R"({"key":"wrong","args":{"a":")" + std::string(5u << 20, 'x') + "\"}}"; }},
      // A refused frame is answered from the head alone, whatever it names
      // and however large its body: the grant, not the key, is the boundary
      // (a keyless call from it is refused too, not dropped).
      {"image.new", nullptr, "Command image.new not allowed by ACL", nullptr,
       [](Vars&) { return std::string(88u << 20, '['); }, "https://evil.example", true},
      {"image.new", nullptr, "Command image.new not allowed by ACL", nullptr,
       [](Vars&) { return R"({"key":"wrong","args":{}})"; }, "null", true},
      {"app.name", nullptr, "Command app.name not allowed by ACL", nullptr,
       [key](Vars&) { return R"({"key":")" + key + R"(","args":{}})"; }, "http://127.0.0.1:51895", true},
      // Names nobody declared: the grant check first for remote pages, "not
      // found" for local ones, unread either way.
      {"image.nope", nullptr, "Command image.nope not allowed by ACL", nullptr,
       [](Vars&) { return std::string(1000, 'x'); }, kOrigin, true},
      {"no_such_command", nullptr, "Command no_such_command not found", nullptr,
       [](Vars&) { return std::string(1000, 'x'); }, "lumo://localhost", true},
      // A granted body is bounded in values as well as bytes.
      {"menu.new", nullptr, "hold too many values", nullptr,
       [key](Vars&) {
         std::string items = "{}";
         for (std::size_t i = 1; i < lumo::platform::kMaxCallValues; ++i) items += ",{}";
         return R"({"key":")" + key + R"(","args":{"items":[)" + items + "]}}";
       }},
      // Emit: a payload larger than a document may be sent goes back to its sender.
      {"event.emit", args({{"event", "big"}, {"payload", std::string(1u << 20, 'x')}}), "at most 1048576 bytes"},
      {"event.emit", args({{"event", "small"}, {"payload", std::string(1000, 'x')}}), ""},
      // The shell's own events are not a page's to emit; names are short.
      {"event.emit", args({{"event", "updater:state"}, {"payload", {{"state", "ready"}}}}), "is the shell's own"},
      {"event.emit_to", args({{"target", "main"}, {"event", "menu:chosen"}, {"payload", 1}}), "is the shell's own"},
      {"event.emit", args({{"event", "tray:click"}}), "is the shell's own"},
      {"event.emit", args({{"event", std::string(257, 'e')}}), "at most 256 bytes"},
      {"event.emit", args({{"event", "updater:statex"}}), ""},
      // Pixels are read back as an array only for small images.
      {"image.new",
       [&](Vars&) {
         return json{{"rgba", mid_image}, {"width", 600}, {"height", 600}};
       },
       "", [](Vars& v, const json& a) { v["I0"] = a["rid"]; }},
      {"image.rgba",
       [](Vars& v) {
         return json{{"rid", v["I0"]}};
       },
       "are read as base64"},
      {"image.rgba",
       [](Vars& v) {
         return json{{"rid", v["I0"]}, {"encoding", "base64"}};
       },
       "", [&](Vars&, const json& a) { EXPECT_EQ(a, mid_image); }},
      {"resources.close",
       [](Vars& v) {
         return json{{"rid", v["I0"]}};
       },
       ""},
      // Image budget: an item's icon keeps only its drawn size, so closing
      // the image frees it; then one more of the largest, and no room for a
      // second (refused before its pixels are read).
      {"image.from_bytes",
       [&](Vars&) {
         return json{{"bytes", largest_png}};
       },
       "", [](Vars& v, const json& a) { v["I1"] = a["rid"]; }},
      {"menu.new",
       [](Vars& v) {
         return json{{"items", {{{"text", "with icon"}, {"icon", v["I1"]}}}}};
       },
       ""},
      {"resources.close",
       [](Vars& v) {
         return json{{"rid", v["I1"]}};
       },
       ""},
      {"image.from_bytes",
       [&](Vars&) {
         return json{{"bytes", largest_png}};
       },
       ""},
      {"image.new", args({{"rgba", ""}, {"width", 4096}, {"height", 4096}}), "images may hold at most"},
      // Resource budget: one call cannot pass it, nor a loop of calls.
      {"menu.new", args(json::object()), "", [](Vars& v, const json& a) { v["R"] = a["rid"]; }},
      {"menu.append",
       [](Vars& v) {
         return json{{"rid", v["R"]}, {"items", empty_items(4096)}};
       },
       "may hold at most 4096"},
      {"menu.append",
       [&rig](Vars& v) {
         return json{{"rid", v["R"]},
                     {"items", empty_items(lumo::app::kMaxResourcesPerDocument - rig.services.resource_count())}};
       },
       ""},
      {"tray.new", args(json::object()), "may hold at most 4096"},
      {"resources.close",
       [](Vars& v) {
         return json{{"rid", v["R"]}};
       },
       ""},
      // A default tray id the page took already for another icon.
      {"tray.new",
       [&rig](Vars&) {
         return json{{"id", "tray-" + std::to_string(rig.next_rid() + 1)}};
       },
       "", [](Vars& v, const json& a) { v["taken"] = a["id"]; }},
      {"tray.new", args(json::object()), "", [](Vars& v, const json& a) { EXPECT_NE(a["id"], v["taken"]); }},
  };

  Vars vars;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    const Answer a =
        step.body ? rig.post(step.command, step.body(vars), step.origin) : rig.call(step.command, step.args(vars));
    const std::string what = "step " + std::to_string(i) + ": " + step.command;
    if (step.unread) EXPECT_FALSE(a.read) << what;
    if (step.expect == "dropped") {
      EXPECT_EQ(a.kind, ReplyKind::Dropped) << what << " " << a.value.dump().substr(0, 200);
    } else if (step.expect.empty()) {
      ASSERT_EQ(a.kind, ReplyKind::Ok) << what << " " << a.value.dump().substr(0, 200);
      if (step.keep) step.keep(vars, a.value);
    } else {
      EXPECT_EQ(a.kind, ReplyKind::Err) << what;
      EXPECT_NE(a.value.dump().find(step.expect), std::string::npos) << what << ": " << a.value.dump().substr(0, 200);
    }
    EXPECT_EQ(a.replies, 1) << what;
    // The next ordinary calls, of the dispatch and of the services, are answered.
    const Answer name = rig.call("app.name", json::object());
    EXPECT_EQ(name.value, "Orkano Lumo") << "after " << what;
    const Answer tray = rig.call("tray.get_by_id", {{"id", "none"}});
    EXPECT_EQ(tray.kind, ReplyKind::Ok) << "after " << what << ": " << tray.value;
  }
}

}  // namespace
