#pragma once
// JSON-lines files written by the programs under test: the stand-in backend's
// journal and the recording installer's records. A finished line that is not
// one whole JSON object is always a fault (a torn or interleaved append), so
// the readers fail the running test on it rather than skip it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace lumo::test {

// For files whose writers take no lock: a last line still missing its newline
// may be half written and is left out; every finished line must be whole.
std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& file);
// The stand-in backend's journal, read under the shared lock its writers
// respect, so every line, the last included, must be whole and finished.
// A missing journal reads as no records.
std::vector<nlohmann::json> read_journal(const std::filesystem::path& file);
// The records whose "kind" is `kind`, in journal order.
std::vector<nlohmann::json> of_kind(const std::vector<nlohmann::json>& records, const std::string& kind);
// Polls the journal until some record satisfies `pred`; returns it or null.
nlohmann::json wait_for_record(const std::filesystem::path& file,
                               const std::function<bool(const nlohmann::json&)>& pred, std::chrono::milliseconds limit);
// Whether a process with this id exists (and is not a zombie).
bool process_alive(long pid);

}  // namespace lumo::test
