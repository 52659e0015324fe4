#pragma once
// The child-process service: programs shipped beside the shell, started with
// all three standard streams piped, observed through an ordered event stream.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace lumo::platform {

struct ProcessEvent {
  enum class Kind { Stdout, Stderr, Error, Terminated };
  Kind kind;
  std::string text;  // the line (without its line break) or error text
  std::optional<std::int32_t> code;  // Terminated: exit code
  std::optional<std::int32_t> signal;  // Terminated: signal number
};

// Events of one running program, in the order they happened. Thread-safe.
class ProcessEvents {
 public:
  virtual ~ProcessEvents() = default;
  // Blocks for the next event; nullopt once the stream has ended.
  virtual std::optional<ProcessEvent> next() = 0;
};

// Kills exactly the process it was made for, never a later one that reuses its id.
class ChildHandle {
 public:
  virtual ~ChildHandle() = default;  // releases the handle; the process runs on
  virtual Result<void> kill() = 0;  // forced termination
  virtual std::int64_t pid() const = 0;
};

struct Spawned {
  std::shared_ptr<ProcessEvents> events;
  std::unique_ptr<ChildHandle> child;
};

struct Output {
  std::optional<std::int32_t> code;
  std::optional<std::int32_t> signal;
  std::string stdout_text;
  std::string stderr_text;
};

class Command {
 public:
  explicit Command(std::filesystem::path program) : program_(std::move(program)) {}

  // The program `name` in the folder of the shell's own executable
  // (".exe" appended on Windows).
  static Result<Command> sidecar(const std::string& name);

  Command& arg(std::string a) {
    args_.push_back(std::move(a));
    return *this;
  }
  Command& args(const std::vector<std::string>& list) {
    args_.insert(args_.end(), list.begin(), list.end());
    return *this;
  }
  // Set on top of the inherited environment, replacing an inherited value.
  Command& env(std::string name, std::string value) {
    env_.emplace_back(std::move(name), std::move(value));
    return *this;
  }

  // The program ends when the shell does, however the shell ends, a crash
  // included (Linux: the kernel's parent-death signal; Windows: a job object
  // that kills it when the shell's last handle to the job closes). On Linux
  // the signal follows the thread that started the program: start such
  // programs from a thread that lives as long as the shell (the UI thread).
  Command& end_with_shell() {
    end_with_shell_ = true;
    return *this;
  }
  bool ends_with_shell() const { return end_with_shell_; }

  const std::filesystem::path& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  const std::vector<std::pair<std::string, std::string>>& environment() const { return env_; }

  // Starts the program; its output is read (and the process reaped) by the
  // service even when the caller drops the event stream.
  Result<Spawned> spawn() const;
  // Starts the program, closes its input and waits for it, collecting output.
  Result<Output> output() const;

 private:
  std::filesystem::path program_;
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::string>> env_;
  bool end_with_shell_ = false;
};

}  // namespace lumo::platform
