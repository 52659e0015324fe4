#pragma once
// One running copy of the shell per user session. The first launch takes a
// lock that the system drops when the process dies; a later launch finds it
// taken, asks the running copy to show itself and ends without touching ports
// or processes.
//
// Linux: flock on "<identifier>.lock" and a local socket "<identifier>.sock"
// in the user's runtime folder ($XDG_RUNTIME_DIR; else /run/user/<uid> when it
// is the user's own; else a private /tmp/<identifier>-<uid>).
// Windows: a named mutex "Local\<identifier>-<user SID>" (the session's
// namespace, per user) and a message-only window titled with the same key that
// takes the "show yourself" message; the asking copy lets the running one take
// the foreground (AllowSetForegroundWindow).
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace lumo::platform {

// The lock of the running copy, held until released or until the process ends.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;  // releases
  // Starts calling `on_show` (on a thread of the lock's own) for every
  // "show yourself" request, with the asking launch's activation token
  // (DESKTOP_STARTUP_ID or XDG_ACTIVATION_TOKEN on Linux; empty when it had
  // none). A request that came before this call is passed on at once, once.
  virtual void serve(std::function<void(const std::string& activation_token)> on_show) = 0;
  // Gives the lock up and stops answering requests, so the next launch starts
  // as the first copy. Idempotent; any thread.
  virtual void release() = 0;
};

struct InstanceClaim {
  enum class Role {
    First,  // this process holds the lock: go on starting up
    Forwarded,  // another copy runs and took the "show yourself" request
    Busy,  // another copy holds the lock but did not answer in time
    Unguarded,  // no lock can be had here (no private folder): start as before
  };
  Role role = Role::Unguarded;
  std::unique_ptr<InstanceLock> lock;  // set for First
};

// Takes the lock for `identifier` and this user, or hands the request to the
// copy that holds it. A copy that holds the lock but is giving it up (ending,
// restarting) does not answer; the claim then waits for the lock, trying for
// at most `patience`.
InstanceClaim claim_single_instance(const std::string& identifier,
                                    std::chrono::milliseconds patience = std::chrono::seconds(5));

// Releases every lock this process holds. The restart and the installer
// hand-off call it before the next copy is started, so the new copy never
// sees its predecessor as a running copy.
void release_instance_locks();

}  // namespace lumo::platform
