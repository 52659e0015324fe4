#include "platform/base/executor.hpp"

#include "platform/base/thread.hpp"

namespace lumo::platform {

void Executor::finished(State& state) {
  std::lock_guard lock(state.mutex);
  --state.running;
  state.idle.notify_all();
}

Executor::~Executor() {
  // Tasks still blocked (in a transfer, say) are left to the process end.
  shutdown(std::chrono::milliseconds(0));
}

Result<void> Executor::spawn(std::function<void(std::stop_token)> task) {
  std::stop_token token;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return fail("the shell is shutting down");
    ++state_->running;
    token = state_->stop.get_token();
  }
  auto started = start_thread([state = state_, task = std::move(task), token]() mutable {
    try {
      task(token);
    } catch (...) {
      // Tasks report their own failures; whatever still escapes one must not
      // end the process.
    }
    task = nullptr;
    finished(*state);
  });
  if (!started) finished(*state_);
  return started;
}

bool Executor::shutdown(std::chrono::milliseconds grace) {
  std::unique_lock lock(state_->mutex);
  state_->closed = true;
  state_->stop.request_stop();
  return state_->idle.wait_for(lock, grace, [this] { return state_->running == 0; });
}

std::size_t Executor::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

bool sleep_for(std::stop_token token, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, token, d, [] { return false; });
  return !token.stop_requested();
}

}  // namespace lumo::platform
