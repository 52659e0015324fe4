#pragma once
// RFC 3339 date-times as the feed's "pub_date" carries them.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace lumo::common {

struct DateTime {
  std::int64_t unix_seconds = 0;  // the instant, UTC
  std::uint32_t nanoseconds = 0;
  std::int32_t offset_minutes = 0;  // the offset it was written with

  // Written back in its own offset, e.g. 2025-01-31T13:00:00+01:00.
  std::string to_rfc3339() const;
  bool operator==(const DateTime&) const = default;
};

Result<DateTime> parse_rfc3339(std::string_view text);

}  // namespace lumo::common
