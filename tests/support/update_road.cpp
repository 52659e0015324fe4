/*
 * Gives each update test its own folder, environment and feed, and builds an update context whose
 * hooks record what the flows do. Statuses land in the sink, while telemetry, error lines and
 * hand-off steps land in lists that share one mutex. Telemetry also goes on to the relay and is
 * read back from its journal file, as installer runs are from theirs. The context's hooks hold the
 * fixture's `this`, so a context must not be used after its test.
 */
#include "support/update_road.hpp"

#include <cstdlib>
#include <thread>

#include "platform/base/shell_execute.hpp"
#include "platform/base/system.hpp"
#include "support/https_server.hpp"
#include "support/journal.hpp"
#include "support/paths.hpp"

namespace lumo::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kProxyVars[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                      "ALL_PROXY",   "all_proxy",   "NO_PROXY",   "no_proxy"};

}  // namespace

void UpdateRoad::SetUp() {
  for (const char* name : kProxyVars) {
    // Only variables that were set are saved, so TearDown leaves the others unset.
    if (auto v = platform::env_var(name)) saved_env_.emplace_back(name, *v);
    ::unsetenv(name);
  }
  bypass_proxies_for_loopback();
  ::unsetenv("SYSTEMROOT");
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "-" + info->name();
  // Parameterised tests have slashes in their names, which would nest folders:
  // "Feeds/UpdateRoad-Works/0" becomes "Feeds-UpdateRoad-Works-0".
  for (char& c : name)
    if (c == '/') c = '-';
  dir_ = fresh_dir(name);
  journal_ = dir_ / "journal.jsonl";
  ::setenv("ORKANO_JOURNAL", journal_.c_str(), 1);
  records_ = dir_ / "installer-runs.jsonl";
  ::setenv("LUMO_RECORD_ARGS", records_.c_str(), 1);
  bin_ = dir_ / "bin";
  tmp_ = dir_ / "tmp";
  std::filesystem::create_directories(bin_);
  std::filesystem::create_directories(tmp_);
  install_recorder(bin_, "msiexec.exe");
  old_path_ = platform::env_var("PATH").value_or("");
  ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
  feed_ = std::make_unique<FlowsFeed>(dir_);
}

void UpdateRoad::TearDown() {
  backend_.take_and_kill();
  feed_.reset();
  ::setenv("PATH", old_path_.c_str(), 1);
  // Clears what the test itself set before the saved values return.
  for (const char* name : kProxyVars) ::unsetenv(name);
  for (const auto& [name, value] : saved_env_) ::setenv(name.c_str(), value.c_str(), 1);
  ::unsetenv("ORKANO_JOURNAL");
  ::unsetenv("LUMO_RECORD_ARGS");
}

void UpdateRoad::hold_backend() {
  auto stub = start_web_stub();
  // The pid is read while the child is still here; the next step gives it away.
  stub_pid_ = stub.child->pid();
  backend_.store(std::move(stub.child));
}

updater::UpdateContext UpdateRoad::context(std::vector<std::string> args) {
  updater::UpdateContext ctx(
      pages_.sink([this] { backend::stop_backend(backend_, backend::kStopSettle); }, [this] { note("before_exit"); }),
      feed_->config(), running_program(std::move(args)));
  ctx.telemetry = [this](const std::string& event, const Fields& fields) {
    {
      // The lock covers only the snapshot and ends before the relay call, so other hooks need not
      // wait for that.
      std::lock_guard lock(mutex_);
      // The sizes place this record among the other lists: after three statuses and one error line
      // it stores 3 and 1.
      handed_.push_back({event, fields, pages_.events().size(), lines_.size(), Clock::now()});
    }
    backend::track_telemetry("orkano", event, fields);
  };
  ctx.installer.temp_dir = [this] { return tmp_; };
  ctx.installer.launch = [this](const std::string& file, const std::string& parameters,
                                const std::filesystem::path&) -> Result<void> {
    // Noted before the attempt, so a launch that fails still shows in the order.
    note("launch " + file);
    auto launched = platform::shell_execute_open(file, parameters);
    if (!launched) return fail(launched.error());
    return {};
  };
  // Only noted: the test process must live on to check the hand-off.
  ctx.installer.exit = [this] { note("exit"); };
  return ctx;
}

void UpdateRoad::note(const std::string& what) {
  std::lock_guard lock(mutex_);
  order_.push_back(what);
}

void UpdateRoad::note_line(const std::string& line) {
  std::lock_guard lock(mutex_);
  lines_.push_back({line, handed_.size()});
}

std::vector<json> UpdateRoad::statuses() const { return update_statuses(pages_.events()); }

std::vector<std::pair<std::string, UpdateRoad::Fields>> UpdateRoad::handed() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, Fields>> out;
  for (const auto& h : handed_) out.emplace_back(h.event, h.fields);
  return out;
}

void UpdateRoad::expect_failure_journaled(const std::string& category) {
  auto r = wait_for_record(
      journal_,
      [&](const json& j) {
        // The whole list must match, so a record with any further field does not count.
        return j["kind"] == "telemetry" && j["event"] == "lumo_update_failure" &&
               j["props"] == json::array({json::array({"category", category})});
      },
      30s);
  EXPECT_FALSE(r.is_null()) << "no lumo_update_failure/" << category << " in the journal";
}

std::vector<json> UpdateRoad::failure_records() const {
  std::vector<json> out;
  // Reads without waiting; a record still on its way is not included.
  for (const auto& r : of_kind(read_journal(journal_), "telemetry"))
    if (r["event"] == "lumo_update_failure") out.push_back(r);
  return out;
}

// May return fewer than `count` records after 30 s, or more if further runs were written, so
// callers check the size themselves.
std::vector<json> UpdateRoad::installer_runs(std::size_t count) {
  // A deadline, not a measure: the stand-in is a Python program, slow to
  // start on a loaded machine.
  const auto end = Clock::now() + 30s;
  while (read_records(records_).size() < count && Clock::now() < end) std::this_thread::sleep_for(20ms);
  return read_records(records_);
}

}  // namespace lumo::test
