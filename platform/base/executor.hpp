#pragma once
// The shared executor: every task gets a thread of its own and a stop token,
// so a blocking wait in one task never holds up another.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/result.hpp"

namespace lumo::platform {

class Executor {
 public:
  Executor() = default;
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  ~Executor();

  // Starts a task; fails (and the task is dropped unrun) once shutdown has
  // begun or when no thread can be made for it. An exception a task lets out
  // ends that task only.
  Result<void> spawn(std::function<void(std::stop_token)> task);

  // Asks every task to stop and waits up to `grace` for them to finish.
  // Returns true when none is left running.
  bool shutdown(std::chrono::milliseconds grace);

  // Tasks still running (for tests).
  std::size_t running() const;

 private:
  // Shared with the task threads, which may outlive the executor.
  struct State {
    std::mutex mutex;
    std::condition_variable idle;
    std::stop_source stop;
    std::size_t running = 0;
    bool closed = false;
  };
  static void finished(State& state);
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Sleeps for `d` unless `token` asks to stop first. Returns false when stopped.
bool sleep_for(std::stop_token token, std::chrono::milliseconds d);

}  // namespace lumo::platform
