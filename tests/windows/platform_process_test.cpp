// The child-process service on Windows against real programs: ordered
// events, exit codes, output larger than a pipe, environment, kill through
// the kept handle, and the netstat/taskkill pair.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "platform/base/net.hpp"
#include "platform/base/process.hpp"
#include "platform/base/system.hpp"
#include "support.hpp"

namespace {

using lumo::platform::Command;
using lumo::platform::ProcessEvent;
using Kind = lumo::platform::ProcessEvent::Kind;
namespace wt = lumo::wintest;

std::vector<ProcessEvent> all_events(lumo::platform::ProcessEvents& events) {
  std::vector<ProcessEvent> out;
  while (auto e = events.next()) out.push_back(*e);
  return out;
}

TEST(Process, EventsArriveInOrderWithoutLineBreaksThenTermination) {
  auto s = Command(wt::helper()).args({"lines", "6"}).spawn();
  ASSERT_TRUE(s) << s.error();
  const auto events = all_events(*s->events);
  ASSERT_EQ(events.size(), 7u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(events[i].kind, i % 2 == 0 ? Kind::Stdout : Kind::Stderr) << i;
    EXPECT_EQ(events[i].text, "line " + std::to_string(i));
  }
  EXPECT_EQ(events[6].kind, Kind::Terminated);
  EXPECT_EQ(events[6].code, 0);
}

TEST(Process, ExitCodeAndOutputLargerThanThePipe) {
  auto code = Command(wt::helper()).args({"exit", "42"}).output();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(code->code, 42);

  // Four times the pipe's buffer: a reader that waited for the exit first
  // would never see it.
  auto big = Command(wt::helper()).args({"big", "262144"}).output();
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->code, 0);
  EXPECT_EQ(big->stdout_text.size(), 262144u + 4u);
  EXPECT_EQ(big->stdout_text.substr(big->stdout_text.size() - 4), "\nend");
}

TEST(Process, SetVariableReplacesInheritedOneWhateverItsCase) {
  ::SetEnvironmentVariableW(L"LUMO_CASE_TEST", L"inherited");
  auto out =
      Command(wt::helper()).args({"env", "LUMO_CASE_TEST"}).env("lumo_case_test", "set \xE2\x80\x94 here").output();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text, "set \xE2\x80\x94 here\n");

  auto inherited = Command(wt::helper()).args({"env", "LUMO_CASE_TEST"}).output();
  ASSERT_TRUE(inherited);
  EXPECT_EQ(inherited->stdout_text, "inherited\n");
  ::SetEnvironmentVariableW(L"LUMO_CASE_TEST", nullptr);
}

TEST(Process, KillEndsExactlyThatChildAndTheStreamEnds) {
  auto s = Command(wt::helper()).args({"sleep", "60000"}).spawn();
  ASSERT_TRUE(s) << s.error();
  auto first = s->events->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "sleeping");
  const auto pid = s->child->pid();
  EXPECT_TRUE(wt::process_alive(pid));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(s->child->kill());
  const auto rest = all_events(*s->events);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().kind, Kind::Terminated);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_FALSE(wt::process_alive(pid));
  // The handle still names the ended process: a second kill fails, it does
  // not reach another process.
  EXPECT_FALSE(s->child->kill());
}

TEST(Process, DroppedStreamStillReapsAndTheHandleOutlivesIt) {
  auto s = Command(wt::helper()).args({"sleep", "60000"}).spawn();
  ASSERT_TRUE(s);
  s->events.reset();
  EXPECT_TRUE(s->child->kill());
}

TEST(Process, MissingProgramIsAnErrorNamingIt) {
  auto s = Command(wt::helper().parent_path() / L"no-such-program.exe").spawn();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("no-such-program.exe"), std::string::npos) << s.error();
}

TEST(Process, SidecarIsBesideTheExecutableWithExe) {
  auto c = Command::sidecar("lumo-win-helper");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->program(), wt::helper());
  auto named = Command::sidecar("lumo-win-helper.exe");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->program(), wt::helper());
  auto out = c->args({"exit", "3"}).output();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->code, 3);
}

TEST(Net, ConnectBindAndAssignedPort) {
  auto port = lumo::platform::system_assigned_port();
  ASSERT_TRUE(port);
  EXPECT_NE(*port, 0);
  EXPECT_FALSE(lumo::platform::tcp_connect(*port, std::chrono::milliseconds(500)));
  EXPECT_TRUE(lumo::platform::can_listen(*port));

  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(*port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 4), 0);
  EXPECT_TRUE(lumo::platform::tcp_connect(*port, std::chrono::milliseconds(500)));
  EXPECT_FALSE(lumo::platform::can_listen(*port));  // a live listener holds it
  ::closesocket(s);
  EXPECT_TRUE(lumo::platform::can_listen(*port));
}

TEST(Net, NetstatRunsAndTaskkillEndsAProcessById) {
  // Wine's netstat lists no listeners; what is checked here is that the tool
  // starts and its output reaches the parser.
  EXPECT_TRUE(lumo::platform::list_tcp_listeners().has_value());

  auto s = Command(wt::helper()).args({"sleep", "60000"}).spawn();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->events->next());
  const auto pid = s->child->pid();
  lumo::platform::kill_pid(std::to_string(pid));
  EXPECT_TRUE(wt::wait_until([&] { return !wt::process_alive(pid); }, std::chrono::seconds(10)));
  // A process-id text reaches taskkill as one argument: it cannot become a
  // second option that ends other processes.
  auto other = Command(wt::helper()).args({"sleep", "60000"}).spawn();
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->events->next());
  lumo::platform::kill_pid("1 /IM lumo-win-helper.exe");
  EXPECT_TRUE(wt::process_alive(other->child->pid()));
  EXPECT_TRUE(other->child->kill());
}

// A program bound to the shell's life ends when the shell dies, however it
// dies: here the shell ends by TerminateProcess, running nothing of its own.
TEST(Process, AChildBoundToTheShellEndsWhenTheShellIsKilled) {
  auto shell = Command(wt::helper().parent_path() / L"lumo-win-job-shell.exe").output();
  ASSERT_TRUE(shell) << shell.error();
  ASSERT_EQ(shell->code, 9) << shell->stdout_text;
  const DWORD pid = static_cast<DWORD>(std::stoul(shell->stdout_text));
  HANDLE child = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!child) return;  // already gone and reaped
  const DWORD waited = ::WaitForSingleObject(child, 10000);
  ::CloseHandle(child);
  EXPECT_EQ(waited, WAIT_OBJECT_0) << "the child outlived the shell";
}

}  // namespace
