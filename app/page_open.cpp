/*
 * Turns the address a page asks to open into a task that hands it to the system. The text is first
 * rewritten and checked character by character, then counted against a rate limit, and only then
 * queued on the executor. A refusal at any of these steps goes back to the caller as the return
 * value, while the result of the opening itself reaches the callback from the worker.
 */
#include "app/page_open.hpp"

#include "common/url.hpp"
#include "platform/base/open_address.hpp"

namespace lumo::app {
namespace {

// Takes an unsigned char so that UTF-8 bytes of 0x80 and above compare as large values, not
// negative ones.
bool unsafe(unsigned char c) {
  return c <= 0x20 || c >= 0x7F || c == '"' || c == '\'' || c == '`' || c == '\\' || c == '<' || c == '>';
}

}  // namespace

Result<std::string> address_to_open(std::string_view address) {
  const auto refused = [&] {
    return fail("the address `" + std::string(address) + "` holds characters that are not opened");
  };
  std::string out;
  if (address.starts_with("http://") || address.starts_with("https://")) {
    auto normal = common::normalize_url(address);
    if (!normal) return fail(normal.error());
    // An apostrophe is common in paths (".../Ender's_Game") and means the
    // same escaped; the handler's command line never sees it bare.
    const auto path = normal->find('/', normal->find("://") + 3);
    for (std::size_t i = 0; i < normal->size(); ++i)
      out += (*normal)[i] == '\'' && path != std::string::npos && i > path ? std::string("%27")
                                                                           : std::string(1, (*normal)[i]);
  } else {
    out = address;
  }
  for (unsigned char c : out)
    if (unsafe(c)) return refused();
  return out;
}

bool OpenRate::admit(std::chrono::steady_clock::time_point now) {
  // With opens at 0.0, 0.2 and 0.5 s, a fourth at 0.9 s is refused and one at 1.0 s is admitted.
  // Refused tries are not recorded, so they do not lengthen the wait.
  std::lock_guard lock(mutex_);
  while (!recent_.empty() && now - recent_.front() >= std::chrono::seconds(1)) recent_.pop_front();
  if (recent_.size() >= kMaxOpensPerSecond) return false;
  recent_.push_back(now);
  return true;
}

Result<void> open_for_page(std::string_view address, platform::Executor& executor,
                           std::function<void(Result<void>)> done) {
  static OpenRate rate;  // one for the shell: every page and window shares it
  auto target = address_to_open(address);
  // Checked before the rate, so a refused address uses up none of the second's opens.
  if (!target) return fail(target.error());
  if (!rate.admit(std::chrono::steady_clock::now()))
    return fail("too many addresses opened; at most " + std::to_string(kMaxOpensPerSecond) + " a second");
  return executor.spawn([target = std::move(target.value()), done = std::move(done)](std::stop_token) {
    done(platform::open_address(target));
  });
}

}  // namespace lumo::app
