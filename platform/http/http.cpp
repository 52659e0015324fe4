/*
 * Runs one blocking GET on a fresh libcurl handle and streams the answer to the caller's two
 * handlers. get builds the header list, sets the options and performs the transfer; libcurl then
 * calls on_header_line and on_body, which share a Transfer on get's stack. The head is held back
 * until a response turns out to be final, so the handlers do not see redirects that are followed.
 * A callback ends the transfer by returning an error value, and get afterwards uses the Transfer
 * to tell a declined body, a handler's exception and a real transport failure apart.
 */
#include "platform/http/http.hpp"

#include <curl/curl.h>
#ifndef _WIN32
#include <openssl/ssl.h>
#include <openssl/x509.h>
#endif

#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

namespace lumo::http {
namespace {

// Folds only A to Z by hand, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Line ends are cut only at the back, because libcurl hands over each header line with its CR LF
  // still attached.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void global_init() {
  // The flag makes threads that arrive during the first call wait until libcurl is initialised, so
  // no handle is created too early.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// libcurl's words for a failure: its short text, the code, and the detail of
// the error buffer when there is one.
std::string curl_words(CURLcode code, const char* errbuf) {
  std::string out = "curl: ";
  out += curl_easy_strerror(code);
  out += " (" + std::to_string(static_cast<int>(code)) + ")";
  // An empty buffer means libcurl had no detail, and the text then ends after the code, as in
  // "curl: Timeout was reached (28)".
  if (errbuf && *errbuf) {
    std::string_view detail = trim(errbuf);
    if (!detail.empty()) {
      out += ": ";
      out += detail;
    }
  }
  return out;
}

// State shared by get and the libcurl callbacks. The handlers are borrowed by pointer, which holds
// because get does not return before the transfer has ended.
struct Transfer {
  const HeadHandler* on_head = nullptr;
  const PieceHandler* on_piece = nullptr;
  CURL* easy = nullptr;
  ResponseHead head;
  Headers pending;  // headers of the response being received
  bool head_delivered = false;
  bool stopped = false;  // the head handler declined the body
  std::exception_ptr error;
};

bool deliver_head(Transfer& t) {
  // Set before the handler runs, so a handler that declines or throws is not called a second time.
  t.head_delivered = true;
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  char* url = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url);
  t.head.status = status;
  t.head.url = url ? url : "";
  // pending was cleared at the last status line, so it holds the headers of this response alone
  // and none from earlier hops.
  t.head.headers = t.pending;
  if (t.on_head && *t.on_head && !(*t.on_head)(t.head)) {
    t.stopped = true;
    return false;
  }
  return true;
}

// libcurl follows every 3xx but 304 that names a Location.
bool is_redirect(long status) { return status >= 300 && status < 400 && status != 304; }

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->pending.clear();  // a new response (after a redirect or a 1xx)
    return line.size();
  }
  if (trim(line).empty()) {
    // End of a head: deliver it unless it is an interim answer or a redirect
    // that libcurl is about to follow.
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    const bool followed = is_redirect(status) && has_header(t->pending, "Location");
    // A 302 with a Location is held back, while a 304, or a 302 without a Location, counts as
    // final and is delivered. An interim 103 fails the first test.
    if (status >= 200 && !followed && !t->head_delivered) {
      try {
        // Returning 0 instead of the line's length makes libcurl abort with a write error; stopped
        // or error tells get why.
        if (!deliver_head(*t)) return 0;
      } catch (...) {
        t->error = std::current_exception();
        return 0;
      }
    }
    return line.size();
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->pending.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  try {
    // The blank line has normally delivered the head already. This covers a body whose head was
    // held back, so that on_piece cannot run before on_head.
    if (!t->head_delivered && !deliver_head(*t)) return CURL_WRITEFUNC_ERROR;
    if (n > 0 && t->on_piece && *t->on_piece)
      (*t->on_piece)(std::span<const std::uint8_t>(reinterpret_cast<std::uint8_t*>(data), n));
  } catch (...) {
    // Never let an exception cross libcurl; it is rethrown after the transfer.
    t->error = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

#ifndef _WIN32
// Adds the extra CA file to the store libcurl has already filled from the
// system's default locations, so the system's trust stays in force.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
  // Points at the settings' own string, which get's caller keeps alive for the whole transfer.
  const auto* file = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  // Any result but 1 means the file could not be loaded. The error code then fails the connection
  // instead of going on without the extra CA.
  if (!store || X509_STORE_load_file(store, file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}
#endif

}  // namespace

bool has_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return true;
  return false;
}

// Returns a copy of the first match. For names that may repeat, such as Set-Cookie, walk the list
// instead.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::string decode_failure(const std::string& url, std::string_view detail) {
  return "error decoding response body for url (" + url + "): curl: " + std::string(detail);
}

Result<ResponseHead> get(const std::string& url, const ClientSettings& settings, const Headers& extra,
                         const HeadHandler& on_head, const PieceHandler& on_piece) {
  global_init();
  const std::string builder = "builder error: curl: ";
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail(builder + "could not create a transfer handle");
  CURL* c = easy.get();

  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.on_head = &on_head;
  t.on_piece = &on_piece;
  t.easy = c;

  std::unique_ptr<curl_slist, ListDeleter> list;
  auto add_header = [&](const std::string& name, const std::string& value) -> bool {
    // A header with an empty value needs curl's "Name;" form to be sent.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    // On failure the old list is untouched and still owned by list. On success a non-empty list
    // returns its old head, so release must come before reset, or reset would free the list just
    // extended.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return false;
    list.release();
    list.reset(next);
    return true;
  };
  // The two lists are not merged: a name present in both is added twice, the settings' entry
  // first.
  for (const auto& [k, v] : settings.headers)
    if (!add_header(k, v)) return fail(builder + "out of memory");
  for (const auto& [k, v] : extra)
    if (!add_header(k, v)) return fail(builder + "out of memory");

  // Parsed here only to report a bad address before anything is sent. The flags admit an address
  // without a scheme, such as "host:8080", and schemes libcurl's URL parser does not support
  // itself.
  if (settings.proxy && !settings.no_proxy) {
    CURLU* u = curl_url();
    CURLUcode rc =
        curl_url_set(u, CURLUPART_URL, settings.proxy->c_str(), CURLU_DEFAULT_SCHEME | CURLU_NON_SUPPORT_SCHEME);
    curl_url_cleanup(u);
    if (rc != CURLUE_OK)
      return fail(builder + "invalid proxy address (" + *settings.proxy + "): " + curl_url_strerror(rc));
  }

  bool ok = true;
  // Once one option fails, ok stays false, so a single check after the last option covers them
  // all.
  auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(c, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(c, CURLOPT_HTTPGET, 1L));
  set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf));
  set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(c, CURLOPT_MAXREDIRS, settings.max_redirects));
  set(curl_easy_setopt(c, CURLOPT_USERAGENT, settings.user_agent.c_str()));
  set(curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get()));
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, settings.accept_invalid_certs ? 0L : 1L));
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, settings.accept_invalid_hostnames ? 0L : 2L));
  if (!settings.extra_ca_file.empty()) {
#ifdef _WIN32
    // Schannel has no store to add to: with a CA file it verifies against
    // that file alone. The extra CA is for test builds only.
    set(curl_easy_setopt(c, CURLOPT_CAINFO, settings.extra_ca_file.c_str()));
#else
    set(curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca));
    set(curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &settings.extra_ca_file));
#endif
  }
  // The limit covers the whole transfer, body included, and libcurl takes 0 as no limit.
  if (settings.timeout) set(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout->count())));
  // An empty string turns off the environment's proxy variables too, whereas leaving the option
  // unset lets libcurl read them.
  if (settings.no_proxy) set(curl_easy_setopt(c, CURLOPT_PROXY, ""));
  else if (settings.proxy) set(curl_easy_setopt(c, CURLOPT_PROXY, settings.proxy->c_str()));
  set(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header_line));
  set(curl_easy_setopt(c, CURLOPT_HEADERDATA, &t));
  set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body));
  set(curl_easy_setopt(c, CURLOPT_WRITEDATA, &t));
  if (!ok) return fail(builder + "the client could not be configured");

  CURLcode rc = curl_easy_perform(c);
  // Must come before rc is looked at, since a handler's exception reaches this point as an
  // ordinary write error.
  if (t.error) std::rethrow_exception(t.error);
  if ((rc == CURLE_WRITE_ERROR || rc == CURLE_ABORTED_BY_CALLBACK) && t.stopped) return t.head;
  // The handler's answer is ignored on this path, as there is no body left to skip.
  if (rc == CURLE_OK) {
    // A response without body (204, empty 200) never reached on_body.
    if (!t.head_delivered) deliver_head(t);
    return t.head;
  }

  // This is the last address libcurl used, so after redirects the message names the hop that
  // failed rather than the one first asked for.
  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  std::string where = " for url (" + std::string(effective ? effective : url) + "): ";
  // Status 0 means no response arrived at all. That case, and a redirect whose next hop failed,
  // end up as "error sending request"; a 200 that breaks off midway is a body error.
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  std::string words = curl_words(rc, errbuf);
  if (rc == CURLE_TOO_MANY_REDIRECTS) return fail("error following redirect" + where + words);
  // Once the final response's head is in, whatever breaks is the body's fault.
  if (t.head_delivered || (status != 0 && !is_redirect(status)))
    return fail("request or response body error" + where + words);
  return fail("error sending request" + where + words);
}

// The views point at string literals, so they stay valid for the whole run. Unlisted codes such as
// 299 give an empty view.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace lumo::http
