#pragma once
// Reading the stand-in backend's journal (one JSON object per line).
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

namespace lumo::test {

std::vector<nlohmann::json> read_journal(const std::filesystem::path& file);
// Polls the journal until some record satisfies `pred`; returns it or null.
nlohmann::json wait_for_record(const std::filesystem::path& file, const std::function<bool(const nlohmann::json&)>& pred,
                               std::chrono::milliseconds limit);
// Whether a process with this id exists (and is not a zombie).
bool process_alive(long pid);

}  // namespace lumo::test
