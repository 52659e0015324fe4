/*
 * Parses RFC 3339 text into a UTC instant plus the offset it was written with, and formats such a
 * value back in that offset. Parsing moves a Reader through the text to settle the syntax, then
 * checks field ranges, turns the date into a day count and subtracts the offset. Formatting goes
 * the other way: add the offset, split into days and seconds, turn the days into a date. The two
 * day conversions are inverses and count years from March.
 */
#include "common/datetime.hpp"

#include <cstdio>

namespace lumo::common {
namespace {

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m indexes the table, so it must be 1 to 12; the parser tests the month before it asks for the
// day limit.
int days_in_month(std::int64_t y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // January and February count as the last months of the previous year, which puts the leap day at
  // the very end of a year.
  y -= m <= 2;
  // Rounds down for negative years too, so yoe stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // The fraction gives the days before a month counted from March: 0, 31, 61, 92 and so on.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Leap days already passed are taken out before dividing by 365; otherwise the last day of a
  // leap year would land in the next one.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

struct Reader {
  std::string_view s;
  std::size_t pos = 0;

  // Moves pos and writes out only when all the digits are there, so a failed read changes nothing.
  bool digits(int count, int& out) {
    if (pos + static_cast<std::size_t>(count) > s.size()) return false;
    int v = 0;
    for (int i = 0; i < count; ++i) {
      char c = s[pos + static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += static_cast<std::size_t>(count);
    out = v;
    return true;
  }
  bool lit(char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
};

}  // namespace

std::string DateTime::to_rfc3339() const {
  std::int64_t local = unix_seconds + static_cast<std::int64_t>(offset_minutes) * 60;
  // Rounds down instead of toward zero to keep the time of day non-negative: local -1 gives day -1
  // and second 86399.
  std::int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  std::int64_t secs = local - days * 86400;
  std::int64_t y;
  int m, d;
  civil_from_days(days, y, m, d);
  char buf[80];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(y), m, d,
                        static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  // Nine digits are written and trailing zeros dropped, so 500000000 becomes ".5". Skipping zero
  // here also guarantees the trimming loop meets a nonzero digit.
  if (nanoseconds) {
    std::snprintf(buf, sizeof buf, ".%09u", nanoseconds);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (offset_minutes == 0) {
    out += 'Z';
  } else {
    int off = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_minutes < 0 ? '-' : '+', off / 60, off % 60);
    out += buf;
  }
  return out;
}

Result<DateTime> parse_rfc3339(std::string_view text) {
  Reader r{text};
  int year, month, day, hour, minute, second;
  const std::string bad = "invalid RFC 3339 date-time: ";
  if (!r.digits(4, year) || !r.lit('-') || !r.digits(2, month) || !r.lit('-') || !r.digits(2, day))
    return fail(bad + "expected a date as YYYY-MM-DD");
  if (!(r.lit('T') || r.lit('t') || r.lit(' '))) return fail(bad + "expected 'T' between date and time");
  if (!r.digits(2, hour) || !r.lit(':') || !r.digits(2, minute) || !r.lit(':') || !r.digits(2, second))
    return fail(bad + "expected a time as HH:MM:SS");
  std::uint32_t nanos = 0;
  if (r.lit('.')) {
    int count = 0;
    while (r.pos < text.size() && text[r.pos] >= '0' && text[r.pos] <= '9') {
      // Digits past the ninth are consumed but ignored, so longer fractions are truncated, not
      // rounded.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text[r.pos] - '0');
      ++count;
      ++r.pos;
    }
    if (count == 0) return fail(bad + "expected digits after the decimal point");
    // Scales short fractions up to nanoseconds: ".25" reads as 25 and is multiplied by ten seven
    // times, giving 250000000.
    for (int i = count; i < 9; ++i) nanos *= 10;
  }
  int offset = 0;
  if (r.lit('Z') || r.lit('z')) {
    offset = 0;
  } else if (r.pos < text.size() && (text[r.pos] == '+' || text[r.pos] == '-')) {
    bool negative = text[r.pos] == '-';
    ++r.pos;
    int oh, om;
    if (!r.digits(2, oh) || !r.lit(':') || !r.digits(2, om))
      return fail(bad + "expected an offset as +HH:MM or -HH:MM");
    if (oh > 23 || om > 59) return fail(bad + "offset out of range");
    offset = (oh * 60 + om) * (negative ? -1 : 1);
  } else {
    return fail(bad + "expected an offset (Z, +HH:MM or -HH:MM)");
  }
  if (r.pos != text.size()) return fail(bad + "unexpected trailing characters");
  if (month < 1 || month > 12) return fail(bad + "month out of range");
  if (day < 1 || day > days_in_month(year, month)) return fail(bad + "day out of range");
  if (hour > 23) return fail(bad + "hour out of range");
  if (minute > 59) return fail(bad + "minute out of range");
  std::int64_t local = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60;
  // Local time minus offset is UTC: 13:00 at +01:00 is 12:00. Seconds are still left out, so the
  // leap second test below can compare whole minutes.
  std::int64_t utc = local - static_cast<std::int64_t>(offset) * 60;
  if (second == 60) {
    // A leap second exists only as the last second of a UTC day; it is kept
    // as the last instant of 23:59:59.
    std::int64_t utc_in_day = ((utc % 86400) + 86400) % 86400;
    // The test is on UTC, so 00:59:60+01:00 passes just as 23:59:60Z does.
    if (utc_in_day != 23 * 3600 + 59 * 60) return fail(bad + "second out of range");
    second = 59;
    nanos = 999'999'999;
  } else if (second > 59) {
    return fail(bad + "second out of range");
  }
  return DateTime{utc + second, nanos, offset};
}

}  // namespace lumo::common
