// The backend's output drain against real children that write without line
// feeds: the output passes at pipe speed while the shell's memory stays flat,
// whether the stream is drained or dropped.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "backend/launch.hpp"
#include "platform/base/process.hpp"
#include "platform/base/process_events.hpp"
#include "support/journal.hpp"

namespace {

using namespace std::chrono_literals;
using lumo::platform::Command;
using lumo::platform::ProcessEvent;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers keep freed memory aside and slow every copy: a smaller
// output, and no claim on resident memory.
constexpr bool kMeasuresMemory = false;
constexpr std::size_t kOutput = 128u << 20;
#else
constexpr bool kMeasuresMemory = true;
constexpr std::size_t kOutput = 1u << 30;
#endif

// Peak resident memory since the last reset, in bytes.
std::size_t peak_rss() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) * 1024;
  return 0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A child writing `bytes` zero bytes (no line feed among them) to standard output.
Command writer(std::size_t bytes) { return Command("/usr/bin/head").args({"-c", std::to_string(bytes), "/dev/zero"}); }

TEST(OutputDrain, OutputWithoutLineFeedsPassesInBoundedPiecesWithFlatMemory) {
  reset_peak_rss();
  const std::size_t before = peak_rss();
  auto s = writer(kOutput).spawn();
  ASSERT_TRUE(s.ok()) << s.error();
  const auto start = Clock::now();
  std::size_t bytes = 0, largest = 0;
  std::optional<ProcessEvent> last;
  while (auto e = s->events->next()) {
    if (e->kind == ProcessEvent::Kind::Stdout) {
      bytes += e->text.size();
      largest = std::max(largest, e->text.size());
    }
    last = std::move(e);
  }
  const auto took = Clock::now() - start;
  EXPECT_EQ(bytes, kOutput);
  EXPECT_EQ(largest, lumo::platform::LineSplitter::kMaxLine);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->kind, ProcessEvent::Kind::Terminated);
  EXPECT_EQ(last->code, 0);
  // Linear: well under a second per GiB on these machines; the search that
  // started over on every read needed minutes for a GiB.
  EXPECT_LT(took, 60s);
  if (kMeasuresMemory) {
    EXPECT_LT(peak_rss() - before, 32u << 20) << "peak resident memory grew";
  }
}

// The product's drain task: it ends when the program does, however much the
// program wrote on either stream.
TEST(OutputDrain, TheDrainTaskEndsWithTheProgram) {
  auto s = Command("/bin/sh")
               .args({"-c", "head -c " + std::to_string(kOutput / 4) + " /dev/zero; head -c " +
                                std::to_string(kOutput / 4) + " /dev/zero >&2; exit 3"})
               .spawn();
  ASSERT_TRUE(s.ok()) << s.error();
  const auto start = Clock::now();
  lumo::backend::drain_output(*s->events);
  EXPECT_LT(Clock::now() - start, 60s);
  EXPECT_FALSE(lumo::test::process_alive(s->child->pid()));
}

// A caller that drops the stream at once (the telemetry relay does): the
// program still runs to its end and is reaped, and nothing it wrote is kept.
TEST(OutputDrain, ADroppedStreamNeitherStallsTheProgramNorHoldsItsOutput) {
  reset_peak_rss();
  const std::size_t before = peak_rss();
  auto s = writer(kOutput).spawn();
  ASSERT_TRUE(s.ok()) << s.error();
  const long pid = static_cast<long>(s->child->pid());
  s->events.reset();
  const auto end = Clock::now() + 60s;
  while (lumo::test::process_alive(pid) && Clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(lumo::test::process_alive(pid)) << "the writer stalled";
  if (kMeasuresMemory) {
    EXPECT_LT(peak_rss() - before, 32u << 20) << "peak resident memory grew";
  }
}

}  // namespace
