// The update status wire form, the install-method decision and the failure
// classification.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "doubles/recording_sink.hpp"
#include "updater/feed/settings.hpp"
#include "updater/flows/classify.hpp"
#include "updater/flows/status.hpp"
#include "updater/flows/update_sink.hpp"
#include "updater/install/install_method.hpp"

using namespace lumo::updater;

namespace {

TEST(FlowsStatus, WireForms) {
  // The forms are compared as text, so key order counts too. An unknown total is written as null
  // rather than left out, and the largest 64-bit total must come out as an exact integer.
  const std::pair<UpdateStatus, std::string> cases[] = {
      {UpdateStatus::idle(), R"({"state":"idle"})"},
      {UpdateStatus::available("1.45.0", "1.44.30"), R"({"state":"available","version":"1.45.0","current":"1.44.30"})"},
      {UpdateStatus::downloading(0, std::nullopt), R"({"state":"downloading","downloaded":0,"total":null})"},
      {UpdateStatus::downloading(16384, 18446744073709551615ull),
       R"({"state":"downloading","downloaded":16384,"total":18446744073709551615})"},
      {UpdateStatus::ready("2.0.0-rc.1+7"), R"({"state":"ready","version":"2.0.0-rc.1+7"})"},
      {UpdateStatus{UpdateStatus::Error{"network", "m", "h", "r"}},
       R"({"state":"error","category":"network","message":"m","hint":"h","raw":"r"})"},
  };
  for (const auto& [status, json] : cases) EXPECT_EQ(to_json(status), json);
}

TEST(FlowsStatus, RawTextSurvivesEscaping) {
  const std::string raw = "say \"hi\" \\ C:\\x\n\ttab \u00fc \u2014 \u65e5\u672c \u0001";
  const std::string json = to_json(UpdateStatus{UpdateStatus::Error{"unknown", "m", "h", raw}});
  // Quotes, backslashes and control characters are escaped, with U+0001 written as a six-character
  // escape. Other characters stay as UTF-8.
  EXPECT_EQ(json,
            "{\"state\":\"error\",\"category\":\"unknown\",\"message\":\"m\",\"hint\":\"h\",\"raw\":"
            "\"say \\\"hi\\\" \\\\ C:\\\\x\\n\\ttab \u00fc \u2014 \u65e5\u672c \\u0001\"}");
  EXPECT_EQ(nlohmann::json::parse(json)["raw"], raw);
}

TEST(FlowsStatus, InvalidUtf8StillYieldsAnEvent) {
  const std::string json = to_json(UpdateStatus{UpdateStatus::Error{"unknown", "m", "h", "bad \xff byte"}});
  // The invalid byte is replaced by U+FFFD, so the page still gets JSON it can parse, though the
  // raw text no longer matches the input byte for byte.
  EXPECT_EQ(nlohmann::json::parse(json)["raw"], "bad \uFFFD byte");
}

TEST(FlowsStatus, EmitBroadcastsUnderTheEventName) {
  lumo::test::RecordingSink pages;
  const UpdateSink sink = pages.sink();
  emit_update_status(sink, UpdateStatus::idle());
  emit_update_status(sink, UpdateStatus::downloading(7, 9));
  emit_update_status(UpdateSink{}, UpdateStatus::idle());  // nowhere to go: no effect, no throw
  const auto events = pages.events();
  // This must stop the test on a mismatch, since the lines below index into the events.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], std::make_pair(std::string("updater:state"), std::string(R"({"state":"idle"})")));
  EXPECT_EQ(events[1].second, R"({"state":"downloading","downloaded":7,"total":9})");
}

// ---- install method ---------------------------------------------------------

using Env = std::map<std::string, std::string>;

// Runs the decision against a map in place of the real environment. A missing name gives nullopt
// and a name set to nothing gives an empty string, a difference the decision depends on. If asked
// is given, it collects the names in the order they are read.
std::string method(const Env& env, const lumo::Result<std::filesystem::path>& exe,
                   std::vector<std::string>* asked = nullptr) {
  EnvLookup lookup = [&](const std::string& name) -> std::optional<std::string> {
    if (asked) asked->push_back(name);
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return std::string(detect_install_method(lookup, exe));
}

TEST(FlowsInstallMethod, Decisions) {
  const std::string pf = "C:\\Program Files";
  const std::string x86 = "C:\\Program Files (x86)";
  struct Case {
    const char* what;
    Env env;
    std::string exe;
    const char* expected;
  };
  // APPIMAGE counts by being set, even to an empty value, whereas an empty program folder must be
  // ignored, since an empty prefix would match every path. The comparison respects letter case, so
  // "c:\program files" doesn't match "C:\Program Files". The last two rows differ in where the
  // invalid byte sits: in the variable it voids the value, in the path it becomes U+FFFD and can
  // match.
  const Case cases[] = {
      {"empty APPIMAGE wins over program files",
       {{"APPIMAGE", ""}, {"PROGRAMFILES", pf}},
       pf + "\\Orkano Lumo\\orkano-lumo.exe",
       "appimage"},
      {"under PROGRAMFILES", {{"PROGRAMFILES", pf}}, pf + "\\Orkano Lumo\\orkano-lumo.exe", "msi"},
      {"under the 32-bit folder",
       {{"PROGRAMFILES", pf}, {"PROGRAMFILES(X86)", x86}},
       x86 + "\\Orkano Lumo\\orkano-lumo.exe",
       "msi"},
      {"letter case differs", {{"PROGRAMFILES", pf}}, "c:\\program files\\Orkano Lumo\\orkano-lumo.exe", "binary"},
      {"prefix without a separator", {{"PROGRAMFILES", pf}}, pf + "Extra\\orkano-lumo.exe", "msi"},
      {"elsewhere", {{"PROGRAMFILES", pf}, {"PROGRAMFILES(X86)", x86}}, "D:\\Apps\\orkano-lumo.exe", "binary"},
      {"both variables missing", {}, pf + "\\orkano-lumo.exe", "binary"},
      {"both variables empty", {{"PROGRAMFILES", ""}, {"PROGRAMFILES(X86)", ""}}, "/usr/bin/orkano-lumo", "binary"},
      {"value not valid Unicode counts as empty", {{"PROGRAMFILES", "/opt/\xff"}}, "/opt/\xff/orkano-lumo", "binary"},
      {"invalid path bytes compared as U+FFFD", {{"PROGRAMFILES", "/opt/\uFFFD"}}, "/opt/\xff/orkano-lumo", "msi"},
  };
  for (const auto& c : cases) EXPECT_EQ(method(c.env, std::filesystem::path(c.exe)), c.expected) << c.what;
}

TEST(FlowsInstallMethod, UnknownExecutableIsBinaryWithoutReadingProgramFiles) {
  std::vector<std::string> asked;
  // The folder "/" would match any absolute Unix path, but without a known executable there is
  // nothing to compare, so only APPIMAGE is read.
  EXPECT_EQ(method({{"PROGRAMFILES", "/"}}, lumo::fail("gone"), &asked), "binary");
  EXPECT_EQ(asked, std::vector<std::string>{"APPIMAGE"});
  // APPIMAGE is decided before the path is needed, so a failed path lookup doesn't matter.
  EXPECT_EQ(method({{"APPIMAGE", "/x.AppImage"}}, lumo::fail("gone")), "appimage");
}

// ---- failure classification -------------------------------------------------

struct Record {
  // One telemetry call as the classifier made it, kept so that tests can check both how many there
  // were and what they held.
  std::string event;
  lumo::backend::TelemetryFields fields;
};

// Calls the classifier with a tracker that appends to records, so a caller that counts them must
// pass in an empty vector. The default host is the one the fixed hint texts below expect. A status
// that is not an error makes std::get throw, which fails the test.
UpdateStatus::Error classify(const std::string& raw, std::vector<Record>& records,
                             std::string_view feed_host = "orkano.ai") {
  auto status = classify_update_failure(
      raw,
      [&](const std::string& event, const lumo::backend::TelemetryFields& fields) {
        records.push_back({event, fields});
      },
      feed_host);
  return std::get<UpdateStatus::Error>(status.kind);
}

TEST(FlowsClassify, CategoriesByKeywordGroup) {
  // Keywords match anywhere in the lower-cased text, so "no spacecraft" counts as "no space".
  // Where a text fits two groups the order of the groups decides: "signature check timed out" is
  // integrity rather than network, "already running; permission denied" is install_busy rather
  // than permission, and "Disk full; connection lost" is disk_space. Changing that order changes
  // what the user is told to do.
  const std::pair<std::string, const char*> cases[] = {
      {"`Download request failed with status: 404 Not Found`", "network"},
      {"`Download request failed with status: 503 Service Unavailable`", "network"},
      {"No update available", "unknown"},
      {"", "unknown"},
      {"Access is denied. (os error 5)", "unknown"},
      {"The SIGNATURE verification FAILED", "integrity"},
      {"MiniSign says no", "integrity"},
      {"signature check timed out", "integrity"},
      {"already running; permission denied", "install_busy"},
      {"Text file busy (os error 26)", "install_busy"},
      {"ETXTBSY", "install_busy"},
      {"Device or resource busy", "install_busy"},
      {"No space left on device (os error 28)", "disk_space"},
      {"no spacecraft", "disk_space"},
      {"Disk full; connection lost", "disk_space"},
      {"ENOSPC", "disk_space"},
      {"Permission denied (os error 13)", "permission"},
      {"Operation not permitted (os error 1)", "permission"},
      {"EACCES", "permission"},
      {"eperm then timeout", "permission"},
      {"Networking is down", "network"},
      {"DNS lookup", "network"},
      {"error sending request for url (https://orkano.ai/x): curl: Could not resolve host", "network"},
      {"IO error while reading", "network"},
      {"Connection refused", "network"},
      {"operation timed out", "network"},
      {"request Timeout", "network"},
      {"Failed writing body", "unknown"},
      // Full Unicode lower-casing: the Kelvin sign lowers to "k".
      {"NETWOR\u212A unreachable", "network"},
      // ... and dotted capital I to "i" with a combining dot, which no
      // keyword contains.
      {"PERM\u0130SS\u0130ON DEN\u0130ED", "unknown"},
  };
  for (const auto& [raw, category] : cases) {
    std::vector<Record> records;
    auto e = classify(raw, records);
    EXPECT_EQ(e.category, category) << raw;
    // Lower-casing serves the matching only; the raw text is handed on as it came.
    EXPECT_EQ(e.raw, raw);
    // Each failure is tracked exactly once, the unknown ones included.
    ASSERT_EQ(records.size(), 1u) << raw;
    EXPECT_EQ(records[0].event, "lumo_update_failure");
    // The record holds the category and nothing else, so paths or addresses in the raw text don't
    // reach telemetry through it.
    EXPECT_EQ(records[0].fields, (lumo::backend::TelemetryFields{{"category", category}}));
  }
}

TEST(FlowsClassify, MessagesAndHints) {
  const struct {
    const char* raw;
    const char* category;
    const char* message;
    const char* hint;
  } cases[] = {
      {"already running", "install_busy", "Orkano Lumo is still running and the update can't replace it.",
       "Quit every Orkano Lumo window from the menubar, then click Retry."},
      {"signature", "integrity", "The update bundle's signature didn't match what we expected.",
       "Retry once \u2014 if it persists, the CDN may have a stale artifact; reach out to support."},
      {"no space", "disk_space", "Not enough free space on the disk to install the update.",
       "Free up a few hundred MB and click Retry."},
      {"eacces", "permission", "Orkano Lumo couldn't write to /Applications.",
       "Try a manual install: download the latest DMG from orkano.ai/cdn/orkano/lumo/."},
      {"network", "network", "Couldn't reach the update server.", "Check your connection and click Retry."},
      {"No update available", "unknown", "The update couldn't be installed.",
       "Click Retry \u2014 if it keeps failing, copy the details below into a feedback report."},
  };
  // Each raw text is a short trigger for one category, so a row fails only when that category's
  // name or wording changes. The permission row also depends on the default feed host.
  for (const auto& c : cases) {
    std::vector<Record> records;
    auto e = classify(c.raw, records);
    EXPECT_EQ(e.category, c.category);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.hint, c.hint);
  }
}

// The manual-install hint points to the host the build's feed address names,
// not to a host fixed in the code.
TEST(FlowsClassify, PermissionHintNamesTheConfiguredFeedHost) {
  // The first endpoint alone gives the host: the third row ignores second.example. The host is
  // lower-cased, the default port 443 is dropped, other ports stay, and an IPv6 address keeps its
  // brackets.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"https://orkano.ai/cdn/orkano/lumo/latest.json"}, "orkano.ai"},
      {{"https://Updates.Example.COM/lumo/feed.json"}, "updates.example.com"},
      {{"https://127.0.0.1:8443/feed", "https://second.example/feed"}, "127.0.0.1:8443"},
      {{"https://mirror.example:443/feed"}, "mirror.example"},
      {{"https://[::1]:9000/feed"}, "[::1]:9000"},
  };
  for (const auto& [endpoints, host] : cases) {
    UpdaterConfig settings;
    settings.endpoints = endpoints;
    EXPECT_EQ(feed_host(settings), host) << endpoints.front();
    std::vector<Record> records;
    // The host is passed in from the settings here, so the hint has to follow it; with the
    // helper's default only the first row would pass.
    auto e = classify("Permission denied (os error 13)", records, feed_host(settings));
    EXPECT_EQ(e.hint, std::string("Try a manual install: download the latest DMG from ") + host + "/cdn/orkano/lumo/.");
  }
  // Other categories keep their fixed hints whatever the host.
  std::vector<Record> records;
  EXPECT_EQ(classify("network", records, "mirror.example").hint, "Check your connection and click Retry.");
}

// Lower-casing can change the length of the text: the Kelvin sign shrinks from three UTF-8 bytes
// to one, and U+0130 grows from two to three. An offset found in the lowered text therefore can't
// be used in the raw text.
TEST(FlowsClassify, LowerCasingFollowsFullUnicodeRules) {
  EXPECT_EQ(lower_unicode("ABC \u00c4\u00d6\u00dc"), "abc \u00e4\u00f6\u00fc");
  EXPECT_EQ(lower_unicode("\u212a"), "k");
  EXPECT_EQ(lower_unicode("\u1e9e"), "\u00df");
  EXPECT_EQ(lower_unicode("\u0130"), "i\u0307");
  // The same capital gives two results by position: U+03C3 at the start of the word and U+03C2 at
  // its end, so characters can't be mapped one by one without their neighbours.
  EXPECT_EQ(lower_unicode("\u03a3\u039f\u03a3"), "\u03c3\u03bf\u03c2");  // final sigma
  EXPECT_EQ(lower_unicode(""), "");
}

}  // namespace
