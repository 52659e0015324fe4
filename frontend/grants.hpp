#pragma once
// Which pages may call which operations: the grant table and the decision rule.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace lumo::frontend {

inline constexpr char kAssetOrigin[] = "lumo://localhost";

// A remote pattern such as "http://127.0.0.1:51894": scheme, host and port
// must match exactly (common::origin_of of both); path, query and fragment
// may be anything. An address without an origin matches nothing.
bool origin_matches(std::string_view pattern, std::string_view url);

struct PageGrants {
  std::vector<std::string> windows;  // labels that hold the grants
  std::vector<std::string> remote_origins;  // patterns
  std::set<std::string> operations;  // granted to local pages and remote origins
  std::set<std::string> remote_own_commands;  // shell commands granted to remote origins
};

// The product's grants: window "main", the backend origins of the port
// actually chosen; the operations granted, and the shell's own commands the
// backend origins may call, as the page operations declare them.
PageGrants product_grants(std::uint16_t backend_port, std::set<std::string> operations = {},
                          std::set<std::string> own_commands = {});

struct PageCall {
  std::string window;  // label of the calling window
  std::string origin;  // the calling document's origin as the engine reports it
  std::string command;
  bool key_ok = false;
};

enum class Verdict { Drop, Refuse, Allow };
struct Decision {
  Verdict verdict;
  std::string error;  // for Refuse
};

bool is_local_origin(std::string_view origin);

// Key, then local own commands (any name that is not "service.operation"),
// then the grant table. Whether the allowed command or operation exists is the
// dispatcher's question ("Command X not found").
Decision decide(const PageGrants& grants, const PageCall& call);

std::string not_found_text(const std::string& command);

// Event names: letters, digits, "-", "/", ":" and "_", at least one, and no
// longer than the shell's event channel takes.
Result<void> check_event_name(std::string_view name);
// The shell's own events, which pages hear and never emit.
bool is_shell_event(std::string_view name);

// Addresses that the open operation may hand to the system.
bool open_allowed(std::string_view address);

// The one program pages may run and its argument checks.
Result<void> check_run_scope(std::string_view program, bool sidecar, const std::vector<std::string>& args);

}  // namespace lumo::frontend

namespace lumo::frontend {
// The page-side bridge script; "@LUMO_KEY@" stands for the run's key.
std::string_view bridge_script();
}  // namespace lumo::frontend
