// process.run from a page with the real backend stand-in: what a run
// collects is bounded, so is how many run at once, and the shell's exit, or
// its crash, ends every one of them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frontend/grants.hpp"
#include "support/page_calls.hpp"

namespace {

using lumo::platform::ReplyKind;
using nlohmann::json;

struct Answers {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<ReplyKind, json>> got;

  lumo::platform::Reply reply() {
    return [this](ReplyKind k, json v) {
      std::lock_guard lock(mutex);
      got.emplace_back(k, std::move(v));
      changed.notify_all();
    };
  }
  bool wait_for(std::size_t n, std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return got.size() >= n; });
  }
};

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A process id that is gone: the stand-in ends soon after its parent has.
long long gone_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

void run(lumo::test::HeadlessPageCalls& rig, long long parent, lumo::platform::Reply reply) {
  lumo::platform::IncomingCall call;
  call.window = "main";
  call.origin = "http://127.0.0.1:51894";
  call.command = "process.run";
  call.key_ok = true;
  call.args = {{"program", "binaries/orkano"},
               {"sidecar", true},
               {"args",
                {"__web", "--port", std::to_string(free_port()), "--no-open", "--dangerously-omit-auth", "--parent-pid",
                 std::to_string(parent)}}};
  rig.calls.handle(std::move(call), std::move(reply));
}

TEST(ProcessRun, OutputIsCutAtItsBound) {
  lumo::test::HeadlessPageCalls rig;
  rig.calls.set_grants(lumo::frontend::product_grants(51894));
  ::setenv("ORKANO_STUB_CHATTER", "3000000", 1);
  Answers answers;
  run(rig, gone_pid(), answers.reply());
  ::unsetenv("ORKANO_STUB_CHATTER");
  ASSERT_TRUE(answers.wait_for(1, std::chrono::seconds(30)));
  const auto& [kind, value] = answers.got.front();
  ASSERT_EQ(kind, ReplyKind::Ok) << value;
  EXPECT_EQ(value["code"], 0);
  const auto& out = value["stdout"].get_ref<const std::string&>();
  EXPECT_EQ(out.size(), lumo::app::kMaxRunOutputBytes);
  EXPECT_TRUE(out.starts_with("orkano: serving http://127.0.0.1:")) << out.substr(0, 80);
  EXPECT_EQ(value["truncated"], true);
  EXPECT_TRUE(value["stderr"].get<std::string>().starts_with("orkano: watching parent process"));
  EXPECT_EQ(rig.calls.running(), 0u);
}

TEST(ProcessRun, RunsAreBoundedAndEndWithTheShell) {
  lumo::test::HeadlessPageCalls rig;
  rig.calls.set_grants(lumo::frontend::product_grants(51894));
  Answers answers;
  // Web mode serves until its parent (this test) is gone: these run on.
  for (std::size_t i = 0; i < lumo::app::kMaxConcurrentRuns; ++i) run(rig, ::getpid(), answers.reply());
  EXPECT_EQ(rig.calls.running(), lumo::app::kMaxConcurrentRuns);
  Answers refused;
  run(rig, ::getpid(), refused.reply());
  ASSERT_EQ(refused.got.size(), 1u);
  EXPECT_EQ(refused.got[0].first, ReplyKind::Err);
  EXPECT_EQ(refused.got[0].second, "the pages already run 4 programs, as many as they may at once");
  EXPECT_TRUE(answers.got.empty());

  rig.calls.end_runs();  // as on the shell's exit
  ASSERT_TRUE(answers.wait_for(lumo::app::kMaxConcurrentRuns, std::chrono::seconds(30)));
  for (const auto& [kind, value] : answers.got) {
    EXPECT_EQ(kind, ReplyKind::Ok) << value;
    EXPECT_EQ(value["signal"], SIGKILL) << value;
    EXPECT_EQ(value["truncated"], false);
  }
  EXPECT_EQ(rig.calls.running(), 0u);
  Answers late;
  run(rig, ::getpid(), late.reply());
  ASSERT_EQ(late.got.size(), 1u);
  EXPECT_EQ(late.got[0].second, "the shell is exiting");
}

// A shell killed outright cannot end its runs itself: the kernel does. This
// test takes the orphans (a subreaper) to see how they ended.
TEST(ProcessRun, ARunEndsWhenTheShellIsKilled) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const pid_t test = ::getpid();
  const pid_t shell = ::fork();
  if (shell == 0) {
    // The shell: starts a run whose own parent watch points at the test
    // (alive), so only the shell's death can end it; then dies.
    lumo::test::HeadlessPageCalls rig;
    rig.calls.set_grants(lumo::frontend::product_grants(51894));
    run(rig, test, [](ReplyKind, json) {});
    if (rig.calls.running() != 1) ::_exit(3);
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(shell, &status, 0), shell);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the shell did not start its run";
  // The run, now ours: ended by SIGKILL soon after, not by its parent watch.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  pid_t orphan = 0;
  while (orphan <= 0 && std::chrono::steady_clock::now() < deadline) {
    orphan = ::waitpid(-1, &status, WNOHANG);
    if (orphan <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_GT(orphan, 0) << "the run outlived the shell";
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

}  // namespace
