/*
 * Checks what the shell answers to a page's call before the call runs: dropped, refused or
 * allowed, judged by key, window, origin and command. Three further checks cover event names,
 * addresses a page wants opened and the arguments of a program it wants run. Each test feeds
 * literal rows to these functions and compares the verdict or the exact error text. Grant tables
 * come from product_grants with a port and the two command sets below, except one filled in by
 * hand that has no port. Tests share only these constant sets, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "frontend/grants.hpp"

#include <set>
#include <string>

namespace {

using lumo::frontend::decide;
using lumo::frontend::PageCall;
using lumo::frontend::Verdict;

// A few of the operations the page calls declare, and the shell's own commands.
const std::set<std::string> kOperations{"event.listen", "path.join", "menu.new", "app.name"};
// The own commands carry no dot, unlike the operations. The table below depends on that
// difference: from a local page the unknown `check_for_updates` is allowed through, while the
// unknown `updater.check` is refused.
const std::set<std::string> kOwn{"start_update_download", "restart_to_update"};

// window x origin x operation x key, against the product table for port 51894.
TEST(Grants, DecisionTable) {
  const auto grants = lumo::frontend::product_grants(51894, kOperations, kOwn);
  const struct {
    const char* window;
    const char* origin;
    const char* command;
    // The key arrives as a finished yes or no; decide does not compare key texts, so a row can
    // pair a wrong key with any window and origin.
    bool key_ok;
    Verdict verdict;
  } cases[] = {
      // the backend's origins, any path, both host names
      {"main", "http://127.0.0.1:51894", "event.listen", true, Verdict::Allow},
      {"main", "http://localhost:51894", "event.listen", true, Verdict::Allow},
      {"main", "http://127.0.0.1:51894/lumo/deeper?x=1#y", "path.join", true, Verdict::Allow},
      {"main", "http://LOCALHOST:51894", "event.listen", true, Verdict::Allow},
      {"main", "http://127.0.0.1:51894", "start_update_download", true, Verdict::Allow},
      {"main", "http://127.0.0.1:51894", "restart_to_update", true, Verdict::Allow},
      // near misses of the patterns
      {"main", "https://127.0.0.1:51894", "event.listen", true, Verdict::Refuse},
      {"main", "http://127.0.0.1:51895", "event.listen", true, Verdict::Refuse},
      {"main", "http://[::1]:51894", "event.listen", true, Verdict::Refuse},
      {"main", "http://127.0.0.1", "event.listen", true, Verdict::Refuse},
      {"main", "http://127.0.0.1:51894.evil.example", "event.listen", true, Verdict::Refuse},
      {"main", "null", "event.listen", true, Verdict::Refuse},
      {"main", "", "event.listen", true, Verdict::Refuse},
      // local pages: every granted operation and the own commands without a grant
      {"main", "lumo://localhost", "event.listen", true, Verdict::Allow},
      {"main", "lumo://localhost", "start_update_download", true, Verdict::Allow},
      {"main", "lumo://localhost", "menu.new", true, Verdict::Allow},  // granted, later "not found"
      {"main", "lumo://localhost", "updater.check", true, Verdict::Refuse},
      // an own command the shell does not have reaches the dispatcher ("not
      // found") from local pages; remote pages meet the grant check first
      {"main", "lumo://localhost", "check_for_updates", true, Verdict::Allow},
      {"main", "lumo://localhost", "Start_update_download", true, Verdict::Allow},
      {"main", "http://127.0.0.1:51894", "check_for_updates", true, Verdict::Refuse},
      {"other", "lumo://localhost", "check_for_updates", true, Verdict::Allow},
      // another window holds nothing, not even for local pages
      {"other", "lumo://localhost", "event.listen", true, Verdict::Refuse},
      {"other", "http://127.0.0.1:51894", "app.name", true, Verdict::Refuse},
      {"Main", "http://127.0.0.1:51894", "app.name", true, Verdict::Refuse},
      // own commands differ by case or a blank: not own commands, not granted
      {"main", "http://127.0.0.1:51894", "Start_update_download", true, Verdict::Refuse},
      {"main", "http://127.0.0.1:51894", "restart_to_update ", true, Verdict::Refuse},
      // the key comes first, whatever the origin
      {"main", "lumo://localhost", "event.listen", false, Verdict::Drop},
      {"other", "http://evil.example", "x", false, Verdict::Drop},
  };
  for (const auto& c : cases) {
    // The braces fill the call in the order window, origin, command, key. The first three are all
    // texts, so a swapped pair would still compile and merely test something else.
    const auto d = decide(grants, {c.window, c.origin, c.command, c.key_ok});
    EXPECT_EQ(d.verdict, c.verdict) << c.window << " " << c.origin << " " << c.command;
    // The error text is checked for refusals alone; rows that expect Drop or Allow check just the
    // verdict.
    if (d.verdict == Verdict::Refuse) {
      // The command is repeated exactly as sent: "restart_to_update " with its blank gives two
      // blanks before "not". The std::string comes first because a literal and a char pointer
      // cannot be added.
      EXPECT_EQ(d.error, std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

// The same call is tried on two ports against a table made for 52994. Port 51894, which the
// decision table above allows, must now be refused, so the port has to come from the argument and
// not from a constant.
TEST(Grants, FollowTheChosenPort) {
  const auto grants = lumo::frontend::product_grants(52994, kOperations, kOwn);
  EXPECT_EQ(decide(grants, {"main", "http://127.0.0.1:52994", "event.listen", true}).verdict, Verdict::Allow);
  EXPECT_EQ(decide(grants, {"main", "http://127.0.0.1:51894", "event.listen", true}).verdict, Verdict::Refuse);
  // Before the port is known, only local pages hold grants.
  lumo::frontend::PageGrants early;
  // Windows and operations are set by hand and no remote origin is. The window has to be listed
  // even for local pages, since an unlisted window is refused its operations there too.
  early.windows = {"main"};
  early.operations = kOperations;
  EXPECT_EQ(decide(early, {"main", "http://127.0.0.1:51894", "event.listen", true}).verdict, Verdict::Refuse);
  EXPECT_EQ(decide(early, {"main", "lumo://localhost", "event.listen", true}).verdict, Verdict::Allow);
}

TEST(Grants, EventNames) {
  for (const char* ok : {"updater:state", "a", "A-b/c:d_e9"})
    EXPECT_TRUE(lumo::frontend::check_event_name(ok).ok()) << ok;
  // Alphanumeric means ASCII here, so "é" is refused. The empty name fails although it holds no
  // wrong character, and "a\n" shows that a line break at the end is not overlooked.
  for (const char* bad : {"", "a b", "a.b", "a\"b", "é", "a\n", "</script>"}) {
    const auto r = lumo::frontend::check_event_name(bad);
    // An ASSERT, because error() is read next and has a meaning only for a failed result.
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
}

TEST(Grants, OpenPattern) {
  const struct {
    const char* address;
    bool allowed;
  } cases[] = {
      {"https://orkano.ai/help", true},
      {"http://example.com", true},
      {"mailto:team@orkano.ai", true},
      {"tel:12345", true},
      {"https://", false},
      {"https://x", false},
      {"https://xy", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://host/file", false},
      {" https://x.y", false},
      {"HTTPS://x.y", false},
      {"mailto:", false},
      {"https://-x", false},
      {"https://ab\n", true},
      {"https://a\nb", false},
      {"https://a\rb", false},
      {"tel:_ ", true},
      {"mailto:\xc3\xa9x", false},
      {"httpss://xy", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lumo::frontend::open_allowed(c.address), c.allowed) << c.address;
  // A page may hand over an address of any length; a megabyte one once
  // overflowed the stack of the pattern matcher.
  EXPECT_TRUE(lumo::frontend::open_allowed("https://x" + std::string(1 << 20, 'y')));
  // The refusal gets an input of the same length, 1048576 letters after the "-", so both outcomes
  // are tried on a long address.
  EXPECT_FALSE(lumo::frontend::open_allowed("https://-" + std::string(1 << 20, 'y')));
}

// Positions in the errors count from 1: "518940" is the third argument and is reported at position
// 3. When several are wrong the first is named, as in the row that swaps `__web` and `--port`,
// where positions 1 and 2 are both wrong and the error speaks of 1.
TEST(Grants, RunScope) {
  using Args = std::vector<std::string>;
  // Five of the seven arguments are fixed words. The third and seventh vary, but must be digits
  // throughout, at most five and at most ten of them.
  const Args good{"__web", "--port", "51894", "--no-open", "--dangerously-omit-auth", "--parent-pid", "1234"};
  EXPECT_TRUE(lumo::frontend::check_run_scope("binaries/orkano", true, good).ok());
  const struct {
    const char* program;
    // Part of what identifies the program: the same name with the same good arguments is "not
    // found" when this is false.
    bool sidecar;
    Args args;
    const char* error;
  } refused[] = {
      {"binaries/orkano",
       true,
       {"__web", "--port", "518940", "--no-open", "--dangerously-omit-auth", "--parent-pid", "1"},
       "Scoped command argument at position 3 was found, but failed regex validation ^\\d{1,5}$"},
      {"binaries/orkano",
       true,
       {"__web", "--port", "1", "--no-open", "--dangerously-omit-auth", "--parent-pid", "12345678901"},
       "Scoped command argument at position 7 was found, but failed regex validation ^\\d{1,10}$"},
      {"binaries/orkano",
       true,
       {"--port", "__web", "1", "--no-open", "--dangerously-omit-auth", "--parent-pid", "1"},
       "Scoped command argument at position 1 must be `__web`"},
      {"binaries/orkano",
       true,
       {"__web", "--port", "1", "--no-open", "--dangerously-omit-auth", "--parent-pid", "1", "x"},
       "Scoped command argument at position 8 is not allowed: 7 arguments expected"},
      {"binaries/orkano",
       true,
       {"__web", "--port", "1"},
       "Scoped command argument at position 4 is missing: 7 arguments expected"},
      {"binaries/orkano", false, good, "Scoped command binaries/orkano not found"},
      {"/bin/sh", true, good, "Scoped command /bin/sh not found"},
  };
  for (const auto& c : refused) {
    const auto r = lumo::frontend::check_run_scope(c.program, c.sidecar, c.args);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
