// The single-instance guard on Linux with real locks, sockets and processes:
// a second claim forwards to the first, a killed holder never blocks, a holder
// on its way out is waited for, and the runtime folder is chosen with care.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/base/single_instance.hpp"
#include "platform/base/system.hpp"
#include "support/paths.hpp"
#include "support/timing.hpp"

using namespace std::chrono_literals;
using Role = lumo::platform::InstanceClaim::Role;

namespace {

// Each test: its own runtime folder and identifier, the environment restored.
class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"XDG_RUNTIME_DIR", "DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    dir_ = lumo::test::fresh_dir("single-instance");
    ::chmod(dir_.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    id_ = "ai.orkano.lumo.test-" + lumo::platform::random_alnum(6);
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

  std::filesystem::path dir_;
  std::string id_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct Shown {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> tokens;
  auto handler() {
    return [this](const std::string& token) {
      std::lock_guard lock(m);
      tokens.push_back(token);
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return tokens.size() >= n; });
  }
};

TEST_F(SingleInstance, SecondClaimForwardsToTheFirstWithTheLaunchToken) {
  auto first = lumo::platform::claim_single_instance(id_);
  ASSERT_EQ(first.role, Role::First);
  ASSERT_TRUE(first.lock);
  EXPECT_TRUE(std::filesystem::exists(dir_ / (id_ + ".lock")));
  EXPECT_TRUE(std::filesystem::is_socket(dir_ / (id_ + ".sock")));

  // A request before the running copy serves is kept and passed on once.
  ::setenv("DESKTOP_STARTUP_ID", "launcher-42_TIME123456", 1);
  const auto started = std::chrono::steady_clock::now();
  auto second = lumo::platform::claim_single_instance(id_);
  EXPECT_EQ(second.role, Role::Forwarded);
  EXPECT_FALSE(second.lock);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  Shown shown;
  first.lock->serve(shown.handler());
  ASSERT_TRUE(shown.wait_for(1, 2s));

  ::unsetenv("DESKTOP_STARTUP_ID");
  ::setenv("XDG_ACTIVATION_TOKEN", "wayland-token", 1);
  EXPECT_EQ(lumo::platform::claim_single_instance(id_).role, Role::Forwarded);
  ::setenv("XDG_ACTIVATION_TOKEN", "two words", 1);  // not one token: not passed on
  EXPECT_EQ(lumo::platform::claim_single_instance(id_).role, Role::Forwarded);
  ASSERT_TRUE(shown.wait_for(3, 2s));
  std::lock_guard lock(shown.m);
  EXPECT_EQ(shown.tokens, (std::vector<std::string>{"launcher-42_TIME123456", "wayland-token", ""}));
}

TEST_F(SingleInstance, AReleasedLockLetsTheNextLaunchStartAndAnswersNoMore) {
  auto first = lumo::platform::claim_single_instance(id_);
  ASSERT_EQ(first.role, Role::First);
  first.lock->release();
  first.lock->release();  // idempotent
  EXPECT_FALSE(std::filesystem::exists(dir_ / (id_ + ".sock")));
  auto next = lumo::platform::claim_single_instance(id_, 0ms);
  EXPECT_EQ(next.role, Role::First);

  // release_instance_locks() reaches every lock the process holds.
  lumo::platform::release_instance_locks();
  EXPECT_EQ(lumo::platform::claim_single_instance(id_, 0ms).role, Role::First);
}

TEST_F(SingleInstance, AKilledHolderNeverBlocksTheNextLaunch) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto claim = lumo::platform::claim_single_instance(id_);
    const char c = claim.role == Role::First ? 'F' : 'x';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'F');
  EXPECT_EQ(lumo::platform::claim_single_instance(id_).role, Role::Forwarded);

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Its socket file is left behind; the lock went with the process.
  EXPECT_TRUE(std::filesystem::exists(dir_ / (id_ + ".sock")));
  const auto started = std::chrono::steady_clock::now();
  auto next = lumo::platform::claim_single_instance(id_);
  EXPECT_EQ(next.role, Role::First);
  if (!lumo::test::kSanitized) {
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms) << "a dead holder is not waited for";
  }
  // And the new holder answers on the socket the dead one left.
  EXPECT_EQ(lumo::platform::claim_single_instance(id_).role, Role::Forwarded);
}

TEST_F(SingleInstance, AHolderOnItsWayOutIsWaitedForNotTakenForARunningCopy) {
  // Held without anyone listening, as by a copy that is giving its lock up.
  const auto path = dir_ / (id_ + ".lock");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  std::thread letgo([fd] {
    std::this_thread::sleep_for(300ms);
    ::close(fd);
  });
  const auto started = std::chrono::steady_clock::now();
  auto claim = lumo::platform::claim_single_instance(id_, 5s);
  letgo.join();
  EXPECT_EQ(claim.role, Role::First);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
}

TEST_F(SingleInstance, AHolderThatNeverAnswersMakesTheLaunchGiveUpQuietly) {
  const auto path = dir_ / (id_ + ".lock");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const auto started = std::chrono::steady_clock::now();
  auto claim = lumo::platform::claim_single_instance(id_, 300ms);
  EXPECT_EQ(claim.role, Role::Busy);
  EXPECT_FALSE(claim.lock);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  ::close(fd);
}

TEST_F(SingleInstance, WithoutARuntimeFolderAPrivateFolderInTmpIsUsedAndASharedOneRefused) {
  ::unsetenv("XDG_RUNTIME_DIR");
  const std::string uid = std::to_string(::getuid());
  if (std::filesystem::exists("/run/user/" + uid)) GTEST_SKIP() << "/run/user/" << uid << " is taken first here";
  const std::filesystem::path fallback = "/tmp/" + id_ + "-" + uid;
  {
    auto first = lumo::platform::claim_single_instance(id_);
    ASSERT_EQ(first.role, Role::First);
    struct stat st {};
    ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::exists(fallback / (id_ + ".lock")));
    EXPECT_EQ(lumo::platform::claim_single_instance(id_).role, Role::Forwarded);
  }
  std::filesystem::remove_all(fallback);

  // A folder of that name that others may write to is not trusted: no guard.
  ASSERT_EQ(::mkdir(fallback.c_str(), 0777), 0);
  ::chmod(fallback.c_str(), 0777);
  EXPECT_EQ(lumo::platform::claim_single_instance(id_, 0ms).role, Role::Unguarded);
  std::filesystem::remove_all(fallback);
}

TEST_F(SingleInstance, TheLockIsNotInheritedByChildProcesses) {
  auto first = lumo::platform::claim_single_instance(id_);
  ASSERT_EQ(first.role, Role::First);
  // A child started like the backend (exec) must not keep the lock alive.
  // The pipe's write end closes on exec: end of file means the child runs
  // the new program.
  int exec_seen[2];
  ASSERT_EQ(::pipe2(exec_seen, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "5", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(exec_seen[1]);
  char c = 0;
  EXPECT_EQ(::read(exec_seen[0], &c, 1), 0) << "the child never ran the new program";
  ::close(exec_seen[0]);
  first.lock->release();
  EXPECT_EQ(lumo::platform::claim_single_instance(id_, 0ms).role, Role::First);
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0) << "the child ended: it held nothing to begin with";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
