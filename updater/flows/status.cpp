/*
 * Turns a status into its JSON text and hands it to the sink. The variant's active alternative
 * decides both the state name and the fields that to_json writes; emit_update_status delivers the
 * result.
 */
#include "updater/flows/status.hpp"

#include <nlohmann/json.hpp>

#include "updater/flows/update_sink.hpp"

namespace lumo::updater {
namespace {

// Joins several lambdas into one visitor; a status kind without a matching lambda then fails to
// compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

const char* UpdateStatus::state() const {
  // Indexed by the variant's position, so the names must keep the order of its alternatives:
  // Downloading is index 2.
  static constexpr const char* kNames[] = {"idle", "available", "downloading", "ready", "error"};
  return kNames[kind.index()];
}

std::string to_json(const UpdateStatus& status) {
  // Keeps insertion order, where the plain json type would sort the keys.
  nlohmann::ordered_json j;
  j["state"] = status.state();
  std::visit(Overload{
                 [](const UpdateStatus::Idle&) {},
                 [&](const UpdateStatus::Available& s) {
                   j["version"] = s.version;
                   j["current"] = s.current;
                 },
                 [&](const UpdateStatus::Downloading& s) {
                   j["downloaded"] = s.downloaded;
                   // An unknown total is written as null, not left out:
                   // {"state":"downloading","downloaded":0,"total":null}.
                   j["total"] = s.total ? nlohmann::ordered_json(*s.total) : nullptr;
                 },
                 [&](const UpdateStatus::Ready& s) { j["version"] = s.version; },
                 [&](const UpdateStatus::Error& s) {
                   j["category"] = s.category;
                   j["message"] = s.message;
                   j["hint"] = s.hint;
                   j["raw"] = s.raw;
                 },
             },
             status.kind);
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void emit_update_status(const UpdateSink& sink, const UpdateStatus& status) {
  if (!sink.emit) return;
  std::string payload;
  try {
    payload = to_json(status);
  } catch (...) {
    return;  // nothing to deliver
  }
  sink.emit(kStatusEvent, std::move(payload));
}

}  // namespace lumo::updater
