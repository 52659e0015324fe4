// The stand-in backend's command lines, its journal records and concurrent
// appends, driven through the real program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/journal.hpp"
#include "support/paths.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Args = std::vector<std::string>;
using lumo::test::of_kind;
using lumo::test::read_file;
using lumo::test::read_journal;

// The start record's argv is compared with this exact string as its first element, so the spawn
// and the expectation must both take the path from here.
fs::path orkano() { return lumo::test::build_dir() / "orkano"; }

// The program's path goes in front of args as argv[0], so the journal's argv is that path followed
// by args. Callers check the returned pid or pass it straight to wait_exit.
pid_t spawn_orkano(const Args& args, const Args& env_extra, const fs::path& err_file) {
  Args argv{orkano().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return lumo::test::spawn_child(argv, env_extra, "/dev/null", err_file);
}

// Exit code, or -1 when the program did not exit normally within 10 s.
int wait_exit(pid_t pid) { return lumo::test::wait_child_or_kill(pid, std::chrono::seconds(10)).code.value_or(-1); }

// What one finished run left behind. The journal is empty both when the file was never created and
// when it holds no records.
struct Result {
  int exit_code;
  std::string err;
  std::vector<json> journal;
};

// Runs the program to its end with a journal of its own. The counter gives each call a separate
// directory, so the record counts checked by the tests never include another run's lines.
Result run(const Args& args, const Args& env_extra = {}) {
  static int counter = 0;
  auto dir = lumo::test::fresh_dir("orkano-cli-" + std::to_string(counter++));
  auto journal = dir / "journal.jsonl";
  Args env{"ORKANO_JOURNAL=" + journal.string()};
  env.insert(env.end(), env_extra.begin(), env_extra.end());
  pid_t pid = spawn_orkano(args, env, dir / "stderr.txt");
  // A failed spawn becomes -1, the same value as a run that did not exit normally. No test expects
  // it, so either one shows up as a wrong exit code.
  int code = pid > 0 ? wait_exit(pid) : -1;
  // The files are read only after the wait, when the program has finished writing. The existence
  // check keeps a run without a journal from being read as one.
  return {code, read_file(dir / "stderr.txt"), fs::exists(journal) ? read_journal(journal) : std::vector<json>{}};
}

// The one accepted shape of the web command line, with only port and pid open. A refused case
// built from it can therefore fail only because of the value put in.
Args web_args(const std::string& port, const std::string& pid) {
  return {"__web", "--port", port, "--no-open", "--dangerously-omit-auth", "--parent-pid", pid};
}

struct Refused {
  const char* why;
  Args args;
};

TEST(OrkanoStubCommandLine, RefusesEveryOtherCommandLineWithUsageAndCodeTwo) {
  // The test's own pid is a well-formed value of a live process, so the cases that use it are
  // refused for the fault they name and not for the pid.
  const std::string pid = std::to_string(::getpid());
  // The numeric cases sit at the edges: 65536 is one past the highest port, 4294967296 is 2^32 and
  // would become 0 if cut to 32 bits, and the twenty-digit port does not fit in 64 bits.
  const std::vector<Refused> cases = {
      {"no arguments", {}},
      {"unknown mode", {"__serve", "--port", "5000"}},
      {"mode alone", {"__web"}},
      {"missing parent pid", {"__web", "--port", "5000", "--no-open", "--dangerously-omit-auth", "--parent-pid"}},
      {"missing --no-open", {"__web", "--port", "5000", "--dangerously-omit-auth", "--parent-pid", pid}},
      {"extra argument", {"__web", "--port", "5000", "--no-open", "--dangerously-omit-auth", "--parent-pid", pid, "x"}},
      {"flags swapped", {"__web", "--port", "5000", "--dangerously-omit-auth", "--no-open", "--parent-pid", pid}},
      {"port and pid swapped",
       {"__web", "--parent-pid", pid, "--no-open", "--dangerously-omit-auth", "--port", "5000"}},
      {"mode not first", {"--port", "5000", "__web", "--no-open", "--dangerously-omit-auth", "--parent-pid", pid}},
      {"non-numeric port", web_args("http", pid)},
      {"port with suffix", web_args("5000x", pid)},
      {"port with sign", web_args("+5000", pid)},
      {"negative port", web_args("-1", pid)},
      {"port with blank", web_args(" 5000", pid)},
      {"port zero", web_args("0", pid)},
      {"port above range", web_args("65536", pid)},
      {"port with leading zero", web_args("05000", pid)},
      {"huge port", web_args("99999999999999999999", pid)},
      {"empty port", web_args("", pid)},
      {"non-numeric pid", web_args("5000", "self")},
      {"pid zero", web_args("5000", "0")},
      {"pid above int", web_args("5000", "4294967296")},
      {"telemetry without surface", {"__telemetry-track", "update_check"}},
      {"telemetry surface misspelt", {"__telemetry-track", "update_check", "--surfaces", "lumo"}},
      {"telemetry surface without value", {"__telemetry-track", "update_check", "--surface"}},
      {"telemetry dangling --prop", {"__telemetry-track", "e", "--surface", "lumo", "--prop"}},
      {"telemetry prop without =", {"__telemetry-track", "e", "--surface", "lumo", "--prop", "outcome"}},
      {"telemetry unknown option", {"__telemetry-track", "e", "--surface", "lumo", "--props", "a=b"}},
      {"telemetry stray word", {"__telemetry-track", "e", "--surface", "lumo", "--prop", "a=b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("usage: orkano __web --port <port>"), std::string::npos) << r.err;
    // This has to stop the case on failure, because the next lines index the first record.
    ASSERT_EQ(r.journal.size(), 1u) << "a refused run records its start and nothing else";
    EXPECT_EQ(r.journal[0]["mode"], "invalid");
    Args argv = r.journal[0]["argv"];
    // The program path at the front is skipped: for "mode alone" the record holds the path and
    // "__web", and only "__web" is compared. The refused arguments must be journalled unchanged.
    EXPECT_EQ(Args(argv.begin() + 1, argv.end()), c.args);
  }
}

TEST(OrkanoStubCommandLine, TelemetryRecordsPropsExactlyAndInOrder) {
  using Props = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* why;
    Args props;  // arguments after "--surface lumo"
    // A list of pairs and not a map, because a repeated key and the order both count: z=1, a=2,
    // z=3 must come back as three entries.
    Props expected;
  };
  const std::vector<Case> cases = {
      {"no props", {}, {}},
      {"blanks stay in the value",
       {"--prop", "message=disk  full on C:\\ now", "--prop", " lead=x "},
       {{"message", "disk  full on C:\\ now"}, {" lead", "x "}}},
      {"quotes stay", {"--prop", R"(raw=he said "no" and 'yes')"}, {{"raw", R"(he said "no" and 'yes')"}}},
      {"split at the first =", {"--prop", "url=https://x/?a=1&b==2"}, {{"url", "https://x/?a=1&b==2"}}},
      {"empty value", {"--prop", "latest_version="}, {{"latest_version", ""}}},
      {"empty key", {"--prop", "=v"}, {{"", "v"}}},
      {"order kept, not sorted",
       {"--prop", "z=1", "--prop", "a=2", "--prop", "z=3"},
       {{"z", "1"}, {"a", "2"}, {"z", "3"}}},
      {"update check record",
       {"--prop", "install_method=msi", "--prop", "current_version=1.44.30", "--prop", "latest_version=1.45.0",
        "--prop", "outcome=available"},
       {{"install_method", "msi"},
        {"current_version", "1.44.30"},
        {"latest_version", "1.45.0"},
        {"outcome", "available"}}},
      {"non-ASCII text", {"--prop", "message=Überprüfung — fertig…"}, {{"message", "Überprüfung — fertig…"}}},
      {"bad UTF-8 is replaced, the line survives",
       {"--prop",
        "raw=a\xff"
        "b"},
       {{"raw",
         "a\xEF\xBF\xBD"
         "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Args args{"__telemetry-track", "lumo_update_failure", "--surface", "lumo"};
    args.insert(args.end(), c.props.begin(), c.props.end());
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The journal also holds the start record, so the telemetry record is picked by kind.
    auto telemetry = of_kind(r.journal, "telemetry");
    ASSERT_EQ(telemetry.size(), 1u);
    EXPECT_EQ(telemetry[0]["event"], "lumo_update_failure");
    EXPECT_EQ(telemetry[0]["surface"], "lumo");
    ASSERT_TRUE(telemetry[0]["props"].is_array());
    Props got;
    for (const auto& pair : telemetry[0]["props"]) {
      ASSERT_TRUE(pair.is_array() && pair.size() == 2) << pair.dump();
      got.emplace_back(pair[0], pair[1]);
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(OrkanoStubCommandLine, StartRecordHoldsArgvAndCompactionValue) {
  const Args args{"__telemetry-track", "update_check", "--surface", "lumo", "--prop", "a=b c"};
  struct Case {
    const char* why;
    Args env;
    // A json value so that an unset variable (null) and an empty one ("") stay distinct. A set
    // value is expected as the string "180000", not as a number.
    json expected;
  };
  const std::vector<Case> cases = {
      {"variable unset", {}, nullptr},
      {"variable set", {"ORKANO_COMPACTION_TARGET_SIZE=180000"}, "180000"},
      {"variable empty", {"ORKANO_COMPACTION_TARGET_SIZE="}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = run(args, c.env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The start record comes first and the telemetry record second; the checks below rely on that
    // order.
    ASSERT_EQ(r.journal.size(), 2u);
    const auto& start = r.journal[0];
    EXPECT_EQ(start["kind"], "start");
    EXPECT_EQ(start["mode"], "telemetry");
    Args expected_argv{orkano().string()};
    expected_argv.insert(expected_argv.end(), args.begin(), args.end());
    EXPECT_EQ(start["argv"], json(expected_argv));
    EXPECT_EQ(start["compaction_target_size"], c.expected);
    // The key must be present and null, as this command line carries no parent pid. contains comes
    // first because reading a missing key through a const json reference is undefined.
    EXPECT_TRUE(start.contains("parent_pid") && start["parent_pid"].is_null());
    EXPECT_TRUE(start["pid"].is_number_integer());
    // Equal pids show that both records come from the same process.
    EXPECT_EQ(start["pid"], r.journal[1]["pid"]);
  }
}

TEST(OrkanoStubCommandLine, UnusableJournalDoesNotChangeTheOutcome) {
  auto dir = lumo::test::fresh_dir("orkano-cli-nojournal");
  const Args telemetry{"__telemetry-track", "e", "--surface", "lumo"};
  // Four ways to have no usable journal: no variable, an empty one, a file in a directory that
  // does not exist, and a path that is itself a directory. Accepted and refused command lines must
  // keep their codes 0 and 2 in each.
  for (const Args& env :
       {Args{}, Args{"ORKANO_JOURNAL="}, Args{"ORKANO_JOURNAL=" + (dir / "missing" / "journal.jsonl").string()},
        Args{"ORKANO_JOURNAL=" + dir.string()}}) {
    SCOPED_TRACE(env.empty() ? "unset" : env[0]);
    EXPECT_EQ(wait_exit(spawn_orkano(telemetry, env, dir / "err.txt")), 0);
    EXPECT_EQ(wait_exit(spawn_orkano({"nonsense"}, env, dir / "err.txt")), 2);
  }
  // The program must not create the journal's parent directory by itself.
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(OrkanoStubJournal, ConcurrentInstancesAppendWholeLines) {
  auto dir = lumo::test::fresh_dir("orkano-cli-concurrent");
  auto journal = dir / "journal.jsonl";
  const Args env{"ORKANO_JOURNAL=" + journal.string()};
  // Lines far above PIPE_BUF and a page, so a split write would show.
  constexpr int kInstances = 24;
  // All instances are started before the first wait, so that their appends can overlap.
  std::vector<pid_t> pids;
  for (int i = 0; i < kInstances; ++i) {
    // With 24 instances the letters run from a to x without repeating, so a piece of another
    // instance's line inside a blob would show as a wrong letter.
    std::string value(100000, static_cast<char>('a' + i % 26));
    pids.push_back(spawn_orkano({"__telemetry-track", "load", "--surface", "lumo", "--prop", "n=" + std::to_string(i),
                                 "--prop", "blob=" + value},
                                env, dir / ("err" + std::to_string(i))));
  }
  for (pid_t pid : pids) EXPECT_EQ(wait_exit(pid), 0);

  auto records = read_journal(journal);
  // Each instance writes a start and a telemetry record, 48 lines in all.
  EXPECT_EQ(records.size(), 2u * kInstances);
  auto telemetry = of_kind(records, "telemetry");
  ASSERT_EQ(telemetry.size(), static_cast<std::size_t>(kInstances));
  // With exactly 24 records, numbers within range and none seen twice, every instance must be
  // present.
  std::vector<bool> seen(kInstances, false);
  for (const auto& rec : telemetry) {
    int n = std::stoi(rec["props"][0][1].get<std::string>());
    // Checked before n is used as an index into seen.
    ASSERT_TRUE(n >= 0 && n < kInstances);
    EXPECT_FALSE(seen[n]);
    seen[n] = true;
    EXPECT_EQ(rec["props"][1][1], std::string(100000, static_cast<char>('a' + n % 26)));
  }
}

}  // namespace
