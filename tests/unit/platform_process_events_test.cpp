// The child-process service's shared half: output split into lines with a
// bounded unfinished line, and the event queue between a child's reader and
// whoever holds its stream.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/process_events.hpp"
#include "support/timing.hpp"

using lumo::platform::LineSplitter;
using lumo::platform::ProcessEvent;
using lumo::platform::ProcessEventQueue;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMax = LineSplitter::kMaxLine;

// Feeds `input` in pieces of `chunk` bytes, then finishes.
std::vector<std::string> split(const std::string& input, std::size_t chunk) {
  LineSplitter splitter;
  std::vector<std::string> out;
  auto emit = [&](std::string line) { out.push_back(std::move(line)); };
  for (std::size_t at = 0; at < input.size(); at += chunk)
    splitter.feed(input.data() + at, std::min(chunk, input.size() - at), emit);
  splitter.finish(emit);
  return out;
}

TEST(LineSplitter, LinesAreTheSameHoweverTheBytesArrive) {
  const std::string big(kMax, 'x');
  const struct {
    const char* what;
    std::string input;
    std::vector<std::string> lines;
  } cases[] = {
      {"plain lines", "one\ntwo\n", {"one", "two"}},
      {"CR LF", "one\r\ntwo\r\n", {"one", "two"}},
      {"a lone CR stays", "a\rb\nc\r", {"a\rb", "c\r"}},
      {"empty lines", "\n\r\n\n", {"", "", ""}},
      {"last line without LF", "one\ntail", {"one", "tail"}},
      {"nothing", "", {}},
      {"a line just under the bound", std::string(kMax - 1, 'x') + "\n", {std::string(kMax - 1, 'x')}},
      {"a line of exactly the bound", big + "\n", {big, ""}},
      {"a longer line goes in pieces of the bound", big + big + "yz\nnext\n", {big, big, "yz", "next"}},
      // The CR LF after a full piece: the CR is held back and dropped with the LF.
      {"CR at a piece's end", std::string(kMax - 1, 'x') + "\r\nnext\n", {std::string(kMax - 1, 'x'), "", "next"}},
      {"CR at a piece's end, more after it",
       std::string(kMax - 1, 'x') + "\rmore\n",
       {std::string(kMax - 1, 'x'), "\rmore"}},
      {"progress redrawn with CR only", "10%\r20%\r30%\rdone\n", {"10%\r20%\r30%\rdone"}},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk :
         {std::size_t{1}, std::size_t{3}, std::size_t{4096}, std::size_t{65536}, c.input.size() + 1}) {
      if (chunk == 1 && c.input.size() > 100000) continue;  // byte by byte only where it is quick
      EXPECT_EQ(split(c.input, chunk), c.lines) << c.what << ", chunks of " << chunk;
    }
  }
}

// Output without a single line feed: every byte comes out once, in pieces of
// the bound, and the cost stays linear (a splitter that searched its whole
// buffer again on every read needed seconds for this).
TEST(LineSplitter, OutputWithoutLineFeedsPassesInBoundedPiecesInLinearTime) {
  const std::size_t total = 256u << 20;
  const std::string chunk(65536, 'p');
  LineSplitter splitter;
  std::size_t bytes = 0, pieces = 0, largest = 0;
  auto emit = [&](std::string line) {
    bytes += line.size();
    largest = std::max(largest, line.size());
    ++pieces;
  };
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t fed = 0; fed < total; fed += chunk.size()) splitter.feed(chunk.data(), chunk.size(), emit);
  splitter.finish(emit);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(bytes, total);
  EXPECT_EQ(largest, kMax);
  EXPECT_EQ(pieces, total / kMax);
  if (!lumo::test::kSanitized) {
    EXPECT_LT(took, 20s);
  }
}

ProcessEvent line(std::size_t size) { return {ProcessEvent::Kind::Stdout, std::string(size, 'q'), {}, {}}; }

// The queue is the same code on every system; whether a thread sleeps in the
// kernel is read from /proc, so these two run on Linux only.
#ifdef __linux__
// The scheduler state of one of this process's threads ('R', 'S', ...), or 0
// once it has ended.
char thread_state(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Waits until the thread has ended, or sleeps in the kernel (waits for
// something) once `far_enough` holds; false when neither happens within 10 s.
bool wait_until_blocked_or_gone(
    const std::atomic<pid_t>& tid, const std::function<bool()>& far_enough = [] { return true; }) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    const pid_t t = tid.load();
    if (t != 0) {
      const char state = thread_state(t);
      if (state == 0 || (state == 'S' && far_enough())) return true;
    }
    std::this_thread::yield();
  }
  return false;
}

// A reader that outruns its consumer waits once the unread text reaches the
// bound, and goes on as soon as the consumer reads; nothing is lost or reordered.
TEST(ProcessEventQueue, UnreadTextIsBoundedAndTheReaderWaitsForTheConsumer) {
  auto [queue, stream] = ProcessEventQueue::make();
  const std::size_t piece = 256 * 1024;
  const std::size_t fits = ProcessEventQueue::kMaxQueuedBytes / piece;  // about this many before it waits
  std::atomic<std::size_t> pushed{0};
  std::atomic<pid_t> reader_tid{0};
  std::thread reader([&, q = queue] {
    reader_tid = ::gettid();
    for (std::size_t i = 0; i < fits * 3; ++i) {
      auto e = line(piece);
      e.text[0] = static_cast<char>('a' + i % 26);
      q->push(std::move(e));
      ++pushed;
    }
    q->close();
  });
  // The reader stops near the bound while nobody reads: it blocks there
  // (a reader that never waits runs to its end instead).
  ASSERT_TRUE(wait_until_blocked_or_gone(reader_tid, [&] { return pushed >= fits - 1; }))
      << "the reader stopped after " << pushed << " pieces";
  EXPECT_NE(thread_state(reader_tid), 0) << "the reader never waited";
  EXPECT_LE(pushed.load(), fits + 1);
  EXPECT_GE(pushed.load(), fits - 1);

  std::size_t got = 0;
  while (auto e = stream->next()) {
    ASSERT_EQ(e->text.size(), piece);
    EXPECT_EQ(e->text[0], static_cast<char>('a' + got % 26));
    ++got;
  }
  reader.join();
  EXPECT_EQ(got, fits * 3);
}

// A consumer that drops its stream never holds the reader up: what is queued
// goes, and later events are discarded as they come.
TEST(ProcessEventQueue, ADroppedStreamDiscardsInsteadOfWaiting) {
  auto [queue, stream] = ProcessEventQueue::make();
  for (std::size_t i = 0; i < 4; ++i) queue->push(line(1u << 20));  // at the bound: the next push waits
  std::atomic<pid_t> pusher_tid{0};
  auto blocked = std::async(std::launch::async, [q = queue, &pusher_tid] {
    pusher_tid = ::gettid();
    for (int i = 0; i < 100; ++i) q->push(line(1u << 20));
    q->close();
  });
  ASSERT_TRUE(wait_until_blocked_or_gone(pusher_tid));
  EXPECT_EQ(blocked.wait_for(0ms), std::future_status::timeout) << "the pushes did not wait for room";
  stream.reset();
  EXPECT_EQ(blocked.wait_for(5s), std::future_status::ready);
}

#endif  // __linux__

}  // namespace
