#pragma once
// Dispatch of page calls: the grant decision, then the service or the shell's
// own command that carries the call out.
#include <functional>
#include <optional>
#include <string>

#include "app/page_services.hpp"
#include "frontend/grants.hpp"
#include "platform/executor.hpp"
#include "platform/web_shell.hpp"

namespace lumo::app {

struct OwnCommands {
  // Runs on the executor; the reply comes when it ends.
  std::function<Result<void>()> start_update_download;
  // Runs on the UI thread and does not return.
  std::function<void()> restart_to_update;
};

struct AppFacts {
  std::string name, version, identifier, package_kind, backend_program;
};

class PageCalls {
 public:
  PageCalls(platform::WebShell*& shell, platform::Executor& executor, AppFacts facts, OwnCommands commands);

  // The grants in force; until the backend's port is known only local pages
  // hold any.
  void set_grants(frontend::PageGrants grants) { grants_ = std::move(grants); }
  // The menu, tray and image services; without them those calls are "not found".
  void set_services(PageServices* services) { services_ = services; }

  // UI thread.
  void handle(platform::IncomingCall call, platform::Reply reply);

 private:
  Result<nlohmann::json> run_service(const platform::IncomingCall& call, bool& answered, const platform::Reply& reply);

  platform::WebShell*& shell_;
  platform::Executor& executor_;
  AppFacts facts_;
  OwnCommands commands_;
  frontend::PageGrants grants_;
  PageServices* services_ = nullptr;
};

}  // namespace lumo::app
