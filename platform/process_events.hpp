#pragma once
// What both systems' child-process services share: the ordered event queue
// and the splitting of output into lines.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "platform/process.hpp"

namespace lumo::platform {

class ProcessEventQueue final : public ProcessEvents {
 public:
  std::optional<ProcessEvent> next() override;
  void push(ProcessEvent e);
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ProcessEvent> queue_;
  bool closed_ = false;
};

// Splits a byte stream into lines; a carriage return before the line feed is dropped.
class LineSplitter {
 public:
  template <class Emit>
  void feed(const char* data, std::size_t n, Emit&& emit) {
    buf_.append(data, n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = buf_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::size_t end = nl;
      if (end > start && buf_[end - 1] == '\r') --end;
      emit(buf_.substr(start, end - start));
    }
    buf_.erase(0, start);
  }
  // The last piece, when the stream ends without a line feed.
  template <class Emit>
  void finish(Emit&& emit) {
    if (!buf_.empty()) emit(std::move(buf_));
    buf_.clear();
  }

 private:
  std::string buf_;
};

}  // namespace lumo::platform
