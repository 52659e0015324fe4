#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding required, nothing else
// allowed), with failure texts that say where the input went wrong.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace lumo::common {

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);
std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace lumo::common
