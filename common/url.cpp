/*
 * Turns URL text into its normal form, scheme, host or origin. Text is trimmed, rewritten by
 * prepare, then handed to a fresh CURLU handle from which single parts are read back, so calls
 * share no state. normalize_url runs its own output through that path once more, url_host starts
 * from the normal form, and origin_of puts scheme and host together. Failures travel as Result,
 * except in origin_of, which turns them into the text "null".
 */
#include "common/url.hpp"

#include <curl/curl.h>

#include <memory>
#include <optional>

namespace lumo::common {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Strings handed out by curl_url_get belong to the caller and must go back through curl_free, not
// delete.
struct CharDeleter {
  void operator()(char* p) const { curl_free(p); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;

std::string parse_failure(std::string_view text, CURLUcode rc) {
  return "invalid URL (" + std::string(text) + "): " + curl_url_strerror(rc);
}

// A part the URL lacks and a libcurl error both read as nothing; the caller words the failure.
std::optional<std::string> get_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, flags) != CURLUE_OK || !raw) return std::nullopt;
  // Ownership is taken before the copy is built, so the buffer is freed even if that allocation
  // throws.
  std::unique_ptr<char, CharDeleter> owned(raw);
  return std::string(raw);
}

// High half first: 0x3C gives hex[3] and hex[12], so "%3C".
std::string percent(unsigned char b) {
  static const char* hex = "0123456789ABCDEF";
  std::string s = "%";
  s += hex[b >> 4];
  s += hex[b & 0xF];
  return s;
}

// Takes the byte unsigned so that UTF-8 bytes compare as 0x80 and up; "é" (C3 A9) thus becomes
// "%C3%A9".
bool control_or_high(unsigned char b) { return b < 0x20 || b >= 0x7F; }

// "%" is left alone, so an escape already present, such as "%20", is not encoded twice.
std::string encode_path(std::string_view path) {
  std::string out;
  for (unsigned char b : path) {
    if (control_or_high(b) || b == ' ' || b == '"' || b == '<' || b == '>' || b == '`' || b == '{' || b == '}')
      out += percent(b);
    else out += static_cast<char>(b);
  }
  return out;
}

// Differs from the path rule: the single quote is encoded, while the backtick and braces stay.
std::string encode_query(std::string_view query) {
  std::string out;
  for (unsigned char b : query) {
    if (control_or_high(b) || b == ' ' || b == '"' || b == '<' || b == '>' || b == '\'') out += percent(b);
    else out += static_cast<char>(b);
  }
  return out;
}

std::string encode_fragment(std::string_view fragment) {
  std::string out;
  for (unsigned char b : fragment) {
    if (control_or_high(b) || b == ' ' || b == '"' || b == '<' || b == '>' || b == '`') out += percent(b);
    else out += static_cast<char>(b);
  }
  return out;
}

// Writes the characters a URL cannot carry as they are percent-encoded, each
// part by its own rule, and lowers the host, before libcurl parses it (its
// own encoder writes lower-case escapes and "+" for blanks in the query).
std::string prepare(std::string_view text) {
  std::size_t sep = text.find("://");
  // Text such as "mailto:x" has no authority to split, so it goes to libcurl unchanged.
  if (sep == std::string_view::npos) return std::string(text);
  // The search starts behind "://", whose own slashes would otherwise end the authority at once.
  std::size_t auth_end = text.find_first_of("/?#", sep + 3);
  if (auth_end == std::string_view::npos) auth_end = text.size();
  std::string out(text.substr(0, auth_end));
  std::size_t host_start = out.rfind('@');
  host_start = host_start == std::string::npos || host_start < sep ? sep + 3 : host_start + 1;
  for (std::size_t i = host_start; i < out.size(); ++i)
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  std::string_view rest = text.substr(auth_end);
  // The fragment is cut off before the query is sought, because a "?" behind "#" belongs to the
  // fragment: "/a#b?c" has no query.
  std::size_t hash = rest.find('#');
  std::string_view fragment = hash == std::string_view::npos ? "" : rest.substr(hash);
  rest = rest.substr(0, hash);
  std::size_t q = rest.find('?');
  out += encode_path(rest.substr(0, q));
  // Tests for the "?" itself, so an empty query keeps its question mark here.
  if (q != std::string_view::npos) out.append(1, '?').append(encode_query(rest.substr(q + 1)));
  if (!fragment.empty()) out.append(1, '#').append(encode_fragment(fragment.substr(1)));
  return out;
}

Result<Url> parse(std::string_view text) {
  Url u(curl_url());
  if (!u) return fail("invalid URL (" + std::string(text) + "): out of memory");
  // A URL parser ignores surrounding blanks and control characters.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  // curl_url_set wants a terminated string, which a string_view does not promise; this copy
  // provides it.
  std::string prepared = prepare(text);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, prepared.c_str(), kParseFlags);
  if (rc != CURLUE_OK) return fail(parse_failure(text, rc));
  return u;
}

}  // namespace

Result<std::string> normalize_url(std::string_view text) {
  auto u = parse(text);
  if (!u) return fail(u.error());
  auto out = get_part(u->get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  if (!out) return fail("invalid URL (" + std::string(text) + "): cannot be written out");
  // libcurl also takes forms the pre-pass does not see as "scheme://host"
  // (e.g. "HTTPS:/@HOST/"), whose host then keeps its case; the written-out
  // form always has "://", so one more pass gives the normal form.
  if (auto again = parse(*out)) {
    // If the second pass fails, the first written-out form is still returned rather than an error.
    if (auto stable = get_part(again->get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT)) return *stable;
  }
  return *out;
}

Result<std::string> url_scheme(std::string_view text) {
  auto u = parse(text);
  if (!u) return fail(u.error());
  auto scheme = get_part(u->get(), CURLUPART_SCHEME);
  if (!scheme) return fail("invalid URL (" + std::string(text) + "): no scheme");
  for (char& c : *scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return *scheme;
}

Result<std::string> url_host(std::string_view text) {
  auto normal = normalize_url(text);
  if (!normal) return fail(normal.error());
  // Parsed again because normalize_url returns only text, not the handle.
  auto u = parse(*normal);
  if (!u) return fail(u.error());
  auto host = get_part(u->get(), CURLUPART_HOST);
  // An absent host and an empty one are the same failure, which origin_of relies on for "null".
  if (!host || host->empty()) return fail("invalid URL (" + std::string(text) + "): no host");
  // The normal form has dropped a default port, so a port left is a real one.
  if (auto port = get_part(u->get(), CURLUPART_PORT)) *host += ":" + *port;
  return *host;
}

std::string origin_of(std::string_view address) {
  const auto scheme = url_scheme(address);
  const auto host = url_host(address);
  // Two addresses that both fail give equal texts, so a caller comparing origins must rule out
  // "null" first, as origin_matches does.
  if (!scheme || !host) return "null";
  return *scheme + "://" + *host;
}

}  // namespace lumo::common
