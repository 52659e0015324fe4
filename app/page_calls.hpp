#pragma once
// Dispatch of page calls: the grant decision, then the service or the shell's
// own command that carries the call out.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "app/call_table.hpp"
#include "app/page_services.hpp"
#include "frontend/grants.hpp"
#include "platform/base/executor.hpp"
#include "platform/base/process.hpp"
#include "platform/shell/web_shell.hpp"

namespace lumo::app {

struct OwnCommands {
  // Runs on the executor; the reply comes when it ends.
  std::function<Result<void>()> start_update_download;
  // Runs on the UI thread and does not return.
  std::function<void()> restart_to_update;
};

// What `process.run` may cost. The output answered is the start of each
// stream; the rest is read and dropped so the program never blocks on it.
inline constexpr std::size_t kMaxRunOutputBytes = 1u << 20;
// Programs the pages may have running at once: the backend in web mode is a
// server, and each one holds a port and its memory until it ends.
inline constexpr std::size_t kMaxConcurrentRuns = 4;

struct AppFacts {
  std::string name, version, identifier, package_kind, backend_program;
};

// Who holds an operation: the grant table (local pages and the backend's
// origins, in window "main"), or the shell's own commands (local pages
// without a grant, the backend's origins by their grant).
enum class OperationGrant { Table, Own };

class PageCalls {
 public:
  PageCalls(platform::WebShell& shell, platform::Executor& executor, AppFacts facts, OwnCommands commands,
            PageServices* services = nullptr);
  ~PageCalls();

  // The grants in force; until the backend's port is known only local pages
  // hold any. What the windows and origins given are granted comes from the
  // operations declared here, added to whatever `grants` names.
  void set_grants(frontend::PageGrants grants);

  // The names the grant table grants, and the shell's own commands: both
  // from the one declaration of every page operation.
  static const std::set<std::string>& granted_operations();
  static const std::set<std::string>& own_commands();

  // UI thread, before a call's body is read: the grant decision (from the
  // window, the engine's origin and the command), whether the operation
  // exists, and how large its body may be. The run key is in the body: it is
  // checked, for allowed calls, when the body has been read.
  platform::CallGate gate(const std::string& window, const std::string& origin, const std::string& command) const;
  // The menu, tray and image services; without them those calls are "not found".
  void set_services(PageServices* services) { services_ = services; }

  // UI thread.
  void handle(platform::IncomingCall call, platform::Reply reply);

  // Ends every program the pages started that still runs (their calls are
  // answered with the kill's result); later runs are refused. On exit.
  void end_runs();
  std::size_t running() const;

 private:
  // A call on its way through the table. A handler that answers later,
  // through `reply`, sets `answered`; the dispatcher then sends nothing.
  struct Invocation {
    platform::IncomingCall& call;  // a handler may take its arguments out
    const platform::Reply& reply;
    bool answered = false;
  };
  using Handler = std::function<Result<nlohmann::json>(PageCalls&, Invocation&)>;
  // One page operation, declared once: who holds it, how large its body may
  // be, what it needs and what carries it out.
  struct Operation {
    OperationGrant grant = OperationGrant::Table;
    std::size_t body_limit = 0;
    bool large = false;  // its body is read and parsed off the UI thread
    bool needs_document = false;  // only for a live document that names its channel
    Handler handler;
  };
  using Operations = std::map<std::string, Operation, std::less<>>;
  // The shell's own commands, the operations of the pages and those of the
  // services, each under its name; built once.
  static const Operations& operations();

  Result<nlohmann::json> subscription(Invocation& in, bool add);
  Result<nlohmann::json> emit(Invocation& in);
  Result<nlohmann::json> emit_to(Invocation& in);
  Result<nlohmann::json> window_operation(Invocation& in);
  Result<nlohmann::json> path_operation(Invocation& in);
  Result<nlohmann::json> service_operation(Invocation& in);
  Result<nlohmann::json> open(Invocation& in);
  Result<nlohmann::json> run(Invocation& in);
  Result<nlohmann::json> start_update_download(Invocation& in);
  Result<nlohmann::json> restart_to_update(Invocation& in);

  platform::WebShell* shell_;
  platform::Executor& executor_;
  AppFacts facts_;
  OwnCommands commands_;
  frontend::PageGrants grants_;
  PageServices* services_ = nullptr;

  // The programs `process.run` started, shared with the tasks that wait on them.
  struct Runs {
    mutable std::mutex mutex;
    std::map<std::uint64_t, std::unique_ptr<platform::ChildHandle>> children;
    std::uint64_t next = 1;
    bool ended = false;
  };
  std::shared_ptr<Runs> runs_ = std::make_shared<Runs>();
};

}  // namespace lumo::app
