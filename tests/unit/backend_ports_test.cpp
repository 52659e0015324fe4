/*
 * Checks how the backend frees and chooses its port. Address matching and netstat parsing are
 * tested on plain text, while the choice runs against a PortSystem whose functions write to a
 * Recorder instead of touching the machine. The recorded log lets the tests check the order of
 * steps: list, kill, wait, then bind. The last test joins both halves by feeding parsed netstat
 * text into the fake.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "backend/ports.hpp"
#include "platform/base/netstat.hpp"
#include "support/paths.hpp"

namespace {

using lumo::backend::address_has_port;
using lumo::backend::PortSystem;
using lumo::backend::reclaim_and_choose;
using lumo::platform::ListenerRecord;

// Binary mode keeps the stored CR LF line ends for the parser to deal with. A file that can't be
// opened gives an empty string, not an error.
std::string fixture(const std::string& name) {
  std::ifstream in(lumo::test::source_dir() / "tests/unit/fixtures" / name, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(PortMatching, LocalAddressEndsWithColonAndPort) {
  const struct {
    const char* address;
    bool matches;
  } cases[] = {
      {"127.0.0.1:51894", true}, {"0.0.0.0:51894", true},   {"[::]:51894", true},
      {"[::1]:51894", true},     {"0.0.0.0:151894", false}, {"0.0.0.0:5189", false},
      {"0.0.0.0:518940", false}, {"51894", false},          {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(address_has_port(c.address, 51894), c.matches) << c.address;
}

// Windows netstat output as stored from real machines: an English one with
// IPv4 and IPv6 listeners and look-alike foreign addresses, and a German one
// whose state word is localised and selects the same way.
TEST(Netstat, ListingsInEitherLanguageSelectListenersByLocalAddress) {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* file;
    Rows expected;
  } cases[] = {
      {"netstat_en.txt",
       {{"0.0.0.0:135", "1052"},
        {"0.0.0.0:445", "4"},
        {"0.0.0.0:51894", "7316"},
        {"127.0.0.1:52994", "8120"},
        {"0.0.0.0:7680", "5412"},
        {"[::]:135", "1052"},
        {"[::]:51894", "7316"},
        {"[::1]:55094", "9044"}}},
      {"netstat_de.txt", {{"0.0.0.0:135", "1052"}, {"0.0.0.0:51894", "7316"}, {"[::]:51894", "7316"}}},
  };
  // Rows are compared as whole vectors, so a record that is missing, extra or out of order fails,
  // and so does a changed pid.
  for (const auto& c : cases) {
    Rows got;
    for (const auto& r : lumo::platform::parse_netstat(fixture(c.file))) got.emplace_back(r.local_address, r.pid);
    EXPECT_EQ(got, c.expected) << c.file;
  }
}

TEST(Netstat, LineRulesAndInvalidBytes) {
  // CR LF and bare LF, surrounding blanks, a last line without a line feed,
  // a short line, a state of two words, rows that are no listeners
  // (connected, UDP, a header) and one whose last field is no process id.
  const std::string text =
      "  TCP    0.0.0.0:51894   0.0.0.0:0   LISTENING   11\r\n"
      "\tTCP 127.0.0.1:1 0.0.0.0:0 LISTENING\n"
      "TCP 127.0.0.1:2 0.0.0.0:0 EN ESCUCHA 22\n"
      "TCP 127.0.0.1:4 127.0.0.1:5 ESTABLISHED 44\n"
      "UDP 0.0.0.0:5 *:* 55\n"
      "Proto Local Foreign State PID\n"
      "TCP 127.0.0.1:6 0.0.0.0:0 LISTENING x\n"
      "TCP \xff\xfe:3 [::]:0 LISTENING 33";
  // Of the eight lines three give records, with pids 11, 22 and 33. The two-word state "EN
  // ESCUCHA" moves the pid from the fifth field to the sixth, so it has to be read from the end of
  // the line.
  const auto records = lumo::platform::parse_netstat(text);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].local_address, "0.0.0.0:51894");
  EXPECT_EQ(records[0].pid, "11");
  EXPECT_EQ(records[1].local_address, "127.0.0.1:2");
  EXPECT_EQ(records[1].pid, "22");
  // Each invalid byte turns into its own U+FFFD, so two bytes give two of them, and the record is
  // kept.
  EXPECT_EQ(records[2].local_address, "\xEF\xBF\xBD\xEF\xBF\xBD:3");
  EXPECT_EQ(records[2].pid, "33");
}

// Kills are held twice: alone for tests that only ask who was killed, and in the log among the
// other steps for tests that check the order.
struct Recorder {
  std::vector<std::string> kills;
  std::vector<std::string> log;
};

// The listeners and busy ports are copied into the functions, but the recorder is captured by
// reference and must outlive the returned PortSystem. An assigned value of nullopt plays a system
// that offers no port.
PortSystem fake(Recorder& rec, std::vector<ListenerRecord> listeners, std::vector<std::uint16_t> busy,
                std::optional<std::uint16_t> assigned = 40000) {
  PortSystem s;
  s.list_listeners = [&rec, listeners]() -> std::optional<std::vector<ListenerRecord>> {
    rec.log.push_back("list");
    return listeners;
  };
  s.kill = [&rec](const std::string& pid) {
    rec.kills.push_back(pid);
    rec.log.push_back("kill " + pid);
  };
  s.sleep = [&rec](std::chrono::milliseconds d) { rec.log.push_back("sleep " + std::to_string(d.count())); };
  s.can_listen = [&rec, busy](std::uint16_t p) {
    rec.log.push_back("bind " + std::to_string(p));
    return std::find(busy.begin(), busy.end(), p) == busy.end();
  };
  s.system_port = [assigned] { return assigned; };
  return s;
}

TEST(Reclaim, OneKillPerMatchingLineThenWaitThenBindTests) {
  Recorder rec;
  // Three lines match a candidate port: 51894 twice and 56094 once. Port 8080 is no candidate, and
  // the last row has 51894 only as its pid, which must not be taken for a port.
  const auto s = fake(rec,
                      {{"0.0.0.0:51894", "7"},
                       {"[::]:51894", "7"},
                       {"127.0.0.1:56094", "9"},
                       {"127.0.0.1:8080", "5"},
                       {"0.0.0.0:80", "51894"}},
                      {});
  const auto port = reclaim_and_choose(lumo::backend::kCandidatePorts, std::chrono::milliseconds(400), s);
  EXPECT_EQ(port, 51894);
  // Pid 7 is killed once for each of its two lines, without merging them. The single wait follows
  // the last kill, and the bind tests stop at the first free port.
  const std::vector<std::string> expected{"list", "kill 7", "kill 7", "kill 9", "sleep 400", "bind 51894"};
  EXPECT_EQ(rec.log, expected);
}

TEST(Reclaim, FallbacksWhenCandidatesStayBusy) {
  {
    Recorder rec;
    // With the first candidate busy the next one, 52994, is taken.
    EXPECT_EQ(reclaim_and_choose(lumo::backend::kCandidatePorts, {}, fake(rec, {}, {51894})), 52994);
  }
  {
    Recorder rec;
    const std::vector<std::uint16_t> all(lumo::backend::kCandidatePorts.begin(), lumo::backend::kCandidatePorts.end());
    // With every candidate busy the port the system assigns is used. If it assigns none either,
    // the result is the first candidate, although its bind test failed.
    EXPECT_EQ(reclaim_and_choose(lumo::backend::kCandidatePorts, {}, fake(rec, {}, all, 40123)), 40123);
    Recorder rec2;
    EXPECT_EQ(reclaim_and_choose(lumo::backend::kCandidatePorts, {}, fake(rec2, {}, all, std::nullopt)), 51894);
  }
}

TEST(Reclaim, NoListingStillWaits) {
  Recorder rec;
  auto s = fake(rec, {}, {});
  // An empty optional means there is no listing, unlike a listing with no rows. This replacement
  // doesn't log, so the expected log starts with the wait, which happens even though nothing was
  // killed.
  s.list_listeners = [] { return std::optional<std::vector<ListenerRecord>>{}; };
  EXPECT_EQ(reclaim_and_choose(lumo::backend::kCandidatePorts, std::chrono::milliseconds(400), s), 51894);
  const std::vector<std::string> expected{"sleep 400", "bind 51894"};
  EXPECT_EQ(rec.log, expected);
}

}  // namespace

namespace {

TEST(Reclaim, MatchesTheLocalAddressOnlyNeverTheForeignOne) {
  const std::string listing =
      "  TCP    127.0.0.1:40000   127.0.0.1:51894   LISTENING   44\r\n"
      "  TCP    127.0.0.1:53994   0.0.0.0:0         LISTENING   45\r\n";
  Recorder rec;
  reclaim_and_choose(lumo::backend::kCandidatePorts, {}, fake(rec, lumo::platform::parse_netstat(listing), {}));
  // Pid 44 has a candidate port only in its foreign address and is spared; pid 45 listens on 53994
  // itself.
  EXPECT_EQ(rec.kills, std::vector<std::string>{"45"});
}

}  // namespace
