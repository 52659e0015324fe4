#pragma once
// `process.open`: what a page asks to open reaches the system's handler only
// written out anew, free of blanks, quotes and control characters, a few
// times a second at most, and from a worker thread (the handler may take a
// while to start, and the UI thread must not wait for it).
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/executor.hpp"
#include "common/result.hpp"

namespace lumo::app {

// Opens over the whole shell in any one second: enough for a person's
// clicks, too few for a page to flood the desktop with windows.
inline constexpr std::size_t kMaxOpensPerSecond = 3;

// The address as the handler gets it: http(s) parsed and written out by the
// URL parser; mailto: and tel: as given. Refused when it then holds a blank,
// a quote, a backslash, angle brackets, a control or a non-ASCII character.
Result<std::string> address_to_open(std::string_view address);

// A sliding one-second window over the shell's opens. Thread-safe.
class OpenRate {
 public:
  bool admit(std::chrono::steady_clock::time_point now);

 private:
  std::mutex mutex_;
  std::deque<std::chrono::steady_clock::time_point> recent_;
};

// Checks the address and the rate, then opens it on `executor`; `done` gets
// the handler's result there. A refusal comes back at once and `done` is not called.
Result<void> open_for_page(std::string_view address, platform::Executor& executor,
                           std::function<void(Result<void>)> done);

}  // namespace lumo::app
