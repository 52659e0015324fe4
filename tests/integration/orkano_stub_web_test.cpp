// The stand-in backend in web mode: what it serves, what it journals, and
// when it ends, driven through the real program over real sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/https_server.hpp"
#include "support/journal.hpp"
#include "support/paths.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using lumo::test::of_kind;
using lumo::test::read_file;
using lumo::test::spawn_child;

// Tries a plain TCP connection and sends nothing, so a probe leaves no request in the backend's
// journal. `host` is in network byte order and `port` in host order. If no socket can be made,
// connect fails on the bad descriptor and the answer is false.
bool can_connect(in_addr_t host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = host;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The full command line, program path first. The backend journals its own arguments, and a test
// compares them with this list, order included.
Args web_args(int port, long long parent) {
  return {(lumo::test::build_dir() / "orkano").string(),
          "__web",
          "--port",
          std::to_string(port),
          "--no-open",
          "--dangerously-omit-auth",
          "--parent-pid",
          std::to_string(parent)};
}

// The setters return the object itself so that a test can chain them in one expression. A journal
// or port left unset is filled in by Backend.
struct BackendOptions {
  Args env;
  // The test process outlives its backends, so by default the parent watch does not end them.
  long long parent = ::getpid();
  std::optional<fs::path> journal;
  std::optional<int> port;

  BackendOptions& with_env(Args value) {
    env = std::move(value);
    return *this;
  }
  BackendOptions& with_parent(long long value) {
    parent = value;
    return *this;
  }
  BackendOptions& with_journal(fs::path value) {
    journal = std::move(value);
    return *this;
  }
  BackendOptions& with_port(int value) {
    port = value;
    return *this;
  }
};

// One web-mode instance, killed at the end of the test if still running.
class Backend {
 public:
  // Starts the program but does not wait for it. Most tests call ready() next; those that expect
  // an early end go straight to wait_exit().
  explicit Backend(const std::string& name, BackendOptions options = {})
      : dir_(lumo::test::fresh_dir("orkano-web-" + name)),
        journal_(options.journal.value_or(dir_ / "journal.jsonl")),
        port_(options.port.value_or(lumo::test::closed_port())),
        argv_(web_args(port_, options.parent)) {
    Args env{"ORKANO_JOURNAL=" + journal_.string()};
    env.insert(env.end(), options.env.begin(), options.env.end());
    pid_ = spawn_child(argv_, env, dir_ / "stdout.txt", dir_ / "stderr.txt");
  }
  ~Backend() {
    // After a recorded end the pid is left alone, since the system may have given the number to
    // another process.
    if (!end_.ended) lumo::test::kill_child(pid_);
  }
  // A copy would hold the same pid, and two destructors would try to kill one child.
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Waits until the port accepts connections; false if the program ended or
  // took longer than 5 s.
  bool ready() {
    auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      if (can_connect(htonl(INADDR_LOOPBACK), port_)) return true;
      // A limit of zero just looks without waiting. The result is kept because a child's end can
      // be collected once: wait_exit() and the destructor later rely on end_.
      if (auto end = lumo::test::wait_child(pid_, 0s); end.ended) {
        end_ = end;
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The exit code once the program ends within `limit`; nothing if it is
  // still running (or was ended by a signal).
  std::optional<int> wait_exit(Clock::duration limit) {
    // A known end is returned again without another wait. If the limit runs out, end_ stays open
    // and the method can be called again with a new limit.
    if (!end_.ended) end_ = lumo::test::wait_child(pid_, limit);
    return end_.code;
  }

  httplib::Client client() const { return httplib::Client("127.0.0.1", port_); }
  std::vector<json> journal() const { return lumo::test::read_journal(journal_); }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const Args& argv() const { return argv_; }
  const fs::path& dir() const { return dir_; }
  const fs::path& journal_path() const { return journal_; }

 private:
  // The order of these members matters: they are initialised as declared, the default journal path
  // is built from dir_, and argv_ is built from port_.
  fs::path dir_;
  fs::path journal_;
  int port_;
  Args argv_;
  pid_t pid_ = -1;
  lumo::test::ChildEnd end_;
};

TEST(OrkanoStubWeb, ServesThePageAndJournalsEveryRequest) {
  Backend backend("serve", BackendOptions().with_env({"ORKANO_COMPACTION_TARGET_SIZE=180000"}));
  ASSERT_TRUE(backend.ready());
  auto client = backend.client();
  const std::string origin = "http://127.0.0.1:" + std::to_string(backend.port());

  // This request sends an Origin header and the next one does not, which gives both cases for the
  // journal checks below.
  auto page = client.Get("/lumo", httplib::Headers{{"Origin", origin}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find(">Download update</button>"), std::string::npos);
  EXPECT_NE(page->body.find(">Restart to update</button>"), std::string::npos);
  // Neither flag is set in the environment, so both are false. The text is cut off after the comma
  // because more settings follow.
  EXPECT_NE(page->body.find(R"(window.__orkanoStub = {"autoUpdate":false,"autoRestart":false,)"), std::string::npos);
  EXPECT_EQ(page->body.find("@ORKANO_STUB_FLAGS@"), std::string::npos);

  // A path below /lumo with a query gives the same page, byte for byte.
  auto deeper = client.Get("/lumo/settings/panel?tab=updates");
  ASSERT_TRUE(deeper);
  EXPECT_EQ(deeper->status, 200);
  EXPECT_EQ(deeper->body, page->body);

  // Near misses: "/lumox" and "/lumo.html" merely begin like the page's path, and "/report"
  // accepts reports by POST but is no page to GET.
  for (const char* path : {"/", "/lumox", "/report", "/lumo.html"}) {
    auto missing = client.Get(path);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404) << path;
  }

  auto records = backend.journal();
  ASSERT_FALSE(records.empty());
  const auto& start = records[0];
  EXPECT_EQ(start["kind"], "start");
  EXPECT_EQ(start["pid"], backend.pid());
  EXPECT_EQ(start["mode"], "web");
  EXPECT_EQ(start["argv"], json(backend.argv()));
  // The value is journaled as the text from the environment, not as a number.
  EXPECT_EQ(start["compaction_target_size"], "180000");
  EXPECT_EQ(start["parent_pid"], ::getpid());

  auto requests = of_kind(records, "request");
  // Two pages and four misses. ready() adds none, since it connects without sending a request.
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["path"], "/lumo");
  EXPECT_EQ(requests[0]["origin"], origin);
  EXPECT_EQ(requests[0]["pid"], backend.pid());
  EXPECT_EQ(requests[1]["path"], "/lumo/settings/panel");
  EXPECT_EQ(requests[1]["target"], "/lumo/settings/panel?tab=updates");
  // contains() comes first because operator[] on a non-const object would create a missing key as
  // null, and the null check would then pass by itself.
  EXPECT_TRUE(requests[1].contains("origin") && requests[1]["origin"].is_null());
  // The four misses take places 2 to 5, in the order of the loop.
  EXPECT_EQ(requests[2]["path"], "/");
  EXPECT_EQ(requests[5]["path"], "/lumo.html");

  // One line on each stream at start; the shell drains and discards them.
  EXPECT_NE(read_file(backend.dir() / "stdout.txt").find('\n'), std::string::npos);
  EXPECT_NE(read_file(backend.dir() / "stderr.txt").find('\n'), std::string::npos);
}

// Accepted reports are stored as sent, apart from the two fields that the backend sets itself.
// Refused bodies leave no report behind.
TEST(OrkanoStubWeb, PostedReportsReachTheJournalInOrder) {
  Backend backend("report");
  ASSERT_TRUE(backend.ready());
  auto client = backend.client();

  const std::vector<json> sent = {
      json::parse(R"({"what":"subscribed","event":"updater:state","id":3})"),
      json::parse(
          R"({"what":"event","event":"updater:state","payload":{"state":"downloading","downloaded":16384,"total":null}})"),
      json::parse(R"({"what":"answer","operation":"start_update_download","ok":false,"error":"raw \"text\" — é\n"})"),
      json::parse(R"({"what":"restart_called","kind":"forged","pid":1})"),
  };
  // The third body carries quotes, non-ASCII letters and a line break. They must survive a journal
  // that is read back as separate records.
  for (const auto& body : sent) {
    auto res = client.Post("/report", body.dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204);
  }
  // A report must be a JSON object. Tried here are cut-off JSON, an array, a bare string, an empty
  // body and an object whose text is not valid UTF-8.
  for (const std::string bad : {"{", "[1,2]", "\"text\"", "", "{\"what\":\"a\xff\"}"}) {
    auto res = client.Post("/report", bad, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << bad;
  }

  auto reports = of_kind(backend.journal(), "report");
  // Four, so none of the five refused bodies was written as a report.
  ASSERT_EQ(reports.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reports[i]["pid"], backend.pid());
    json fields = reports[i];
    fields.erase("kind");
    fields.erase("pid");
    json expected = sent[i];
    // The forged "kind" and "pid" were replaced by the backend's own and have just been erased, so
    // "what" is what remains. The check above has shown that the pid was not the forged 1.
    if (i == 3) expected = json{{"what", "restart_called"}};  // a page cannot forge kind or pid
    EXPECT_EQ(fields, expected);
  }
}

// The restart flag must go off after the first reported restart, within one process and across
// processes, or a restarted shell would restart again without end.
TEST(OrkanoStubWeb, PageFlagsFollowEnvironmentAndRestartOncePerJournal) {
  // These are compared as text, so the order of the keys and the lack of spaces count.
  const std::string both = R"(window.__orkanoStub = {"autoUpdate":true,"autoRestart":true,)";
  const std::string update_only = R"(window.__orkanoStub = {"autoUpdate":true,"autoRestart":false,)";
  const Args env{"ORKANO_STUB_AUTO_UPDATE=1", "ORKANO_STUB_AUTO_RESTART=1"};
  // Kept apart from the folders of the two instances, so both can be pointed at the same file.
  auto journal = lumo::test::fresh_dir("orkano-web-flags-shared") / "journal.jsonl";

  {
    Backend first("flags-first", BackendOptions().with_env(env).with_journal(journal));
    ASSERT_TRUE(first.ready());
    auto client = first.client();
    auto page = client.Get("/lumo");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find(both), std::string::npos);
    // Other reports do not count as a restart.
    ASSERT_TRUE(client.Post("/report", R"({"what":"event","payload":{"state":"ready"}})", "application/json"));
    // The page is built for each request, so the same process can give a different flag after a
    // report. A "ready" status does not change it.
    page = client.Get("/lumo");
    EXPECT_NE(page->body.find(both), std::string::npos);

    ASSERT_TRUE(client.Post("/report", R"({"what":"restart_called","how":"auto"})", "application/json"));
    page = client.Get("/lumo");
    // Just the restart flag goes off; updates stay automatic.
    EXPECT_NE(page->body.find(update_only), std::string::npos);
  }
  // The restarted shell starts a new backend on the same journal.
  Backend second("flags-second", BackendOptions().with_env(env).with_journal(journal));
  ASSERT_TRUE(second.ready());
  auto page = second.client().Get("/lumo");
  ASSERT_TRUE(page);
  // This process did not receive the report itself, so it can know of the restart from the journal
  // alone.
  EXPECT_NE(page->body.find(update_only), std::string::npos);

  // Flags are exactly "1".
  Backend other("flags-other",
                BackendOptions().with_env({"ORKANO_STUB_AUTO_UPDATE=true", "ORKANO_STUB_AUTO_RESTART=0"}));
  ASSERT_TRUE(other.ready());
  page = other.client().Get("/lumo");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find(R"(window.__orkanoStub = {"autoUpdate":false,"autoRestart":false,)"), std::string::npos);

  // Addresses for the test scenarios come from outside: they must not end the script element.
  Backend scenario("flags-scenario",
                   BackendOptions().with_env({"ORKANO_STUB_FRAME=http://x/</script><script>alert(1)</script>",
                                              "ORKANO_STUB_MEASURE=50000", "ORKANO_STUB_PROBE=1"}));
  // The three values take different forms in the page: the address becomes a string, the measure a
  // number and the probe a boolean.
  ASSERT_TRUE(scenario.ready());
  page = scenario.client().Get("/lumo");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body.find("</script><script>alert"), std::string::npos);
  EXPECT_NE(page->body.find(R"("probe":true)"), std::string::npos);
  // "</" is written as "<\/", which JavaScript reads as the same text but which does not close the
  // script element. The opening "<script>" can stay as it is.
  EXPECT_NE(page->body.find(R"("frame":"http://x/<\/script><script>alert(1)<\/script>")"), std::string::npos);
  EXPECT_NE(page->body.find(R"("measure":50000)"), std::string::npos);
}

TEST(OrkanoStubWeb, FrameHostEscapesItsSourceAndTakesOnlyWebAddresses) {
  Backend backend("frame");
  ASSERT_TRUE(backend.ready());
  auto client = backend.client();

  // Holds the five characters that matter in HTML: & " ' < and >. Encoding it for the query keeps
  // its own "&" from splitting it into two parameters.
  const std::string src = R"(http://localhost:9/x?a=1&b="2"'><script>alert(1)</script>)";
  auto page = client.Get("/lumo/frame?src=" + httplib::detail::encode_query_param(src));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  const std::string expected =
      R"(src="http://localhost:9/x?a=1&amp;b=&quot;2&quot;&#39;&gt;&lt;script&gt;alert(1)&lt;/script&gt;")";
  EXPECT_NE(page->body.find(expected), std::string::npos) << page->body;
  // The frame page has no script of its own, so any script tag here would come from the address.
  EXPECT_EQ(page->body.find("<script"), std::string::npos);

  page = client.Get("/lumo/frame?src=" + httplib::detail::encode_query_param("https://127.0.0.1:8/lumo"));
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find(R"(<iframe id="inner" src="https://127.0.0.1:8/lumo")"), std::string::npos);

  // Besides other schemes, this tries capital letters, a leading space and an address without a
  // scheme. The empty entry stands for a request with no src at all.
  for (const std::string bad : {"", "javascript:alert(1)", "JavaScript:alert(1)", "data:text/html,x",
                                "file:///etc/passwd", " http://x/", "//evil.example/"}) {
    auto res = client.Get(bad.empty() ? std::string("/lumo/frame")
                                      : "/lumo/frame?src=" + httplib::detail::encode_query_param(bad));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << bad;
    // A refusal must not carry a frame along in its error page.
    EXPECT_EQ(res->body.find("iframe"), std::string::npos);
  }
}

TEST(OrkanoStubWeb, ExitsSoonAfterItsParentIsGone) {
  // A parent that is killed but not yet reaped is a zombie; it counts as gone.
  for (bool reap : {true, false}) {
    SCOPED_TRACE(reap ? "parent reaped" : "parent left as zombie");
    auto dir = lumo::test::fresh_dir("orkano-web-parent");
    // This process is the parent in name only: the backend is started by the test and gets the
    // other pid on its command line. It therefore has to watch the number it was given.
    pid_t parent = spawn_child({"/bin/sleep", "60"}, {}, dir / "p.out", dir / "p.err");
    ASSERT_GT(parent, 0);
    Backend backend(reap ? "parent-reaped" : "parent-zombie", BackendOptions().with_parent(parent));
    ASSERT_TRUE(backend.ready());
    // Alive parent: it keeps serving over several polls.
    EXPECT_FALSE(backend.wait_exit(1200ms));

    ::kill(parent, SIGKILL);
    // Without this the killed process stays in the process table, and a mere check that its pid
    // exists would still succeed.
    if (reap) ::waitpid(parent, nullptr, 0);
    auto killed = Clock::now();
    // The wait allows more than the 1.5 s demanded below, so a slow end is told apart from no end
    // at all.
    auto code = backend.wait_exit(3s);
    auto took = Clock::now() - killed;
    // The zombie must last until the backend has ended, or this round would test the same as the
    // other. It is collected before the assertions, so a failure does not leave it behind.
    if (!reap) ::waitpid(parent, nullptr, 0);
    ASSERT_TRUE(code) << "still running 3 s after its parent died";
    EXPECT_EQ(*code, 0);
    EXPECT_LT(took, 1500ms);
    auto records = backend.journal();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back()["kind"], "stop");
    EXPECT_EQ(records.back()["reason"], "parent_gone");
  }
}

TEST(OrkanoStubWeb, StartsAndEndsWhenParentIsAlreadyGone) {
  auto dir = lumo::test::fresh_dir("orkano-web-noparent");
  pid_t parent = spawn_child({"/bin/true"}, {}, dir / "p.out", dir / "p.err");
  ::waitpid(parent, nullptr, 0);
  // The pid was collected above, so no process stands behind it when the backend starts. ready()
  // is left out because the backend may end before it accepts a connection.
  Backend backend("noparent", BackendOptions().with_parent(parent));
  auto code = backend.wait_exit(3s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
}

// Both signals would end a program by default. Exit code 0 and a last journal record show that
// they were handled, as wait_exit() gives no code for a death by signal.
TEST(OrkanoStubWeb, EndsOnTerminationSignals) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    Backend backend("signal-" + std::to_string(signal_number));
    ASSERT_TRUE(backend.ready());
    ::kill(backend.pid(), signal_number);
    auto code = backend.wait_exit(2s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    auto records = backend.journal();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back()["reason"], "signal");
    EXPECT_EQ(records.back()["signal"], signal_number);
  }
}

TEST(OrkanoStubWeb, SecondInstanceCannotTakeAHeldPort) {
  Backend first("held-first");
  ASSERT_TRUE(first.ready());
  Backend second("held-second", BackendOptions().with_port(first.port()));
  // ready() would mislead here: it would connect to the first instance, which holds the port.
  auto code = second.wait_exit(5s);
  ASSERT_TRUE(code) << "a second instance shares the port";
  EXPECT_EQ(*code, 1);
  // The second instance has a journal of its own, so its last record is about the failed bind and
  // not about the first instance.
  auto records = second.journal();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["reason"], "bind_failed");
  // The failed attempt must not disturb the instance that holds the port.
  auto page = first.client().Get("/lumo");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

TEST(OrkanoStubWeb, ListensOnLoopbackOnly) {
  std::optional<in_addr_t> outside;
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface may have no address at all, and then ifa_addr is null.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    in_addr_t addr = reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr;
    // The first octet of an IPv4 address tells loopback: 0x7F000001 shifted right by 24 leaves
    // 0x7F, which is 127. The address is stored in network order, hence ntohl.
    if ((ntohl(addr) >> 24) != 127) {
      outside = addr;
      break;
    }
  }
  ::freeifaddrs(list);
  // Checked after the list has been freed, since the skip leaves the test at once.
  if (!outside) GTEST_SKIP() << "no non-loopback IPv4 address on this machine";

  Backend backend("loopback");
  ASSERT_TRUE(backend.ready());
  // The backend has just answered on loopback at this port, so a refusal here comes from the
  // address it listens on and not from a late start.
  EXPECT_FALSE(can_connect(*outside, backend.port()));
}

}  // namespace
