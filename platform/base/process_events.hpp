#pragma once
// What both systems' child-process services share: the ordered event queue
// and the splitting of output into lines.
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/base/process.hpp"

namespace lumo::platform {

// Filled by a child's reader thread, emptied by whoever holds the stream.
// Unread text is bounded: past kMaxQueuedBytes the reader waits for the
// consumer, as a full pipe would make it. Once the consumer has dropped the
// stream, events are discarded as they come, so an unread child never holds
// memory or stalls.
class ProcessEventQueue final : public ProcessEvents {
 public:
  static constexpr std::size_t kMaxQueuedBytes = 4u << 20;

  // The reader's end, and the consumer's stream whose release abandons the queue.
  static std::pair<std::shared_ptr<ProcessEventQueue>, std::shared_ptr<ProcessEvents>> make();

  std::optional<ProcessEvent> next() override;
  void push(ProcessEvent e);
  void close();
  void abandon();

 private:
  static std::size_t weight(const ProcessEvent& e) { return e.text.size() + 64; }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<ProcessEvent> queue_;
  std::size_t queued_bytes_ = 0;
  bool closed_ = false;
  bool abandoned_ = false;
};

// Runs `fn`, dropping what it throws: a reader thread out of memory loses
// that output, never the process.
template <class Fn>
void dropping_failures(Fn&& fn) noexcept {
  try {
    fn();
  } catch (...) {}
}

// Splits a byte stream into lines; a carriage return before the line feed is
// dropped. Every byte is looked at once, so the cost is linear in the output
// however long its lines. A line longer than kMaxLine is handed on in pieces
// of kMaxLine bytes: an unfinished line never holds more than that, whatever
// a child writes without a line feed (progress redrawn with carriage returns,
// one huge JSON text).
class LineSplitter {
 public:
  static constexpr std::size_t kMaxLine = 1u << 20;

  template <class Emit>
  void feed(const char* data, std::size_t n, Emit&& emit) {
    while (n > 0) {
      const auto* nl = static_cast<const char*>(std::memchr(data, '\n', n));
      const std::size_t len = nl ? static_cast<std::size_t>(nl - data) : n;
      if (nl && buf_.empty() && len < kMaxLine) {
        emit(std::string(data, len > 0 && data[len - 1] == '\r' ? len - 1 : len));
      } else {
        keep(data, len, emit);
        if (nl) {
          if (!buf_.empty() && buf_.back() == '\r') buf_.pop_back();
          emit(std::move(buf_));
          buf_ = std::string();
        }
      }
      if (!nl) return;
      data += len + 1;
      n -= len + 1;
    }
  }
  // The last piece, when the stream ends without a line feed.
  template <class Emit>
  void finish(Emit&& emit) {
    if (!buf_.empty()) emit(std::move(buf_));
    buf_ = std::string();
  }

 private:
  // Appends to the unfinished line, handing on every full kMaxLine piece. A
  // carriage return at a piece's end stays behind: the line feed that may
  // follow it drops it.
  template <class Emit>
  void keep(const char* data, std::size_t n, Emit& emit) {
    while (n > 0) {
      if (buf_.capacity() < kMaxLine && buf_.size() + n >= kMaxLine) buf_.reserve(kMaxLine);
      const std::size_t take = std::min(n, kMaxLine - buf_.size());
      buf_.append(data, take);
      data += take;
      n -= take;
      if (buf_.size() < kMaxLine) return;
      const bool cr = buf_.back() == '\r';
      if (cr) buf_.pop_back();
      emit(std::move(buf_));
      buf_ = std::string();
      if (cr) buf_.push_back('\r');
    }
  }

  std::string buf_;
};

}  // namespace lumo::platform
