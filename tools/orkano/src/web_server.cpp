#include "web_server.hpp"

#include <httplib.h>
#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "process_watch.hpp"

namespace orkano::embedded {
extern const std::string_view page_lumo;
}

namespace orkano {

namespace {

constexpr auto kParentPoll = std::chrono::milliseconds(500);
constexpr std::size_t kMaxReportBytes = 4u << 20;
constexpr const char* kFlagsMarker = "/*@ORKANO_STUB_FLAGS@*/";

bool env_is_one(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

std::string escape_html_attribute(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string render_page(const Journal& journal) {
  std::string page(orkano::embedded::page_lumo);
  nlohmann::ordered_json flags;
  flags["autoUpdate"] = env_is_one("ORKANO_STUB_AUTO_UPDATE");
  // Once per journal: a restarted shell loads this page again and must not
  // restart once more.
  flags["autoRestart"] = env_is_one("ORKANO_STUB_AUTO_RESTART") && !journal.has_report("restart_called");
  // Test scenarios: call the update commands at once, try a forged key, host
  // a frame, go elsewhere after subscribing, spy on deliveries, measure a burst.
  flags["probe"] = env_is_one("ORKANO_STUB_PROBE");
  flags["badKey"] = env_is_one("ORKANO_STUB_BAD_KEY");
  flags["spy"] = env_is_one("ORKANO_STUB_SPY");
  const char* frame = std::getenv("ORKANO_STUB_FRAME");
  flags["frame"] = frame ? nlohmann::ordered_json(frame) : nlohmann::ordered_json(nullptr);
  const char* go = std::getenv("ORKANO_STUB_GOTO");
  flags["goto"] = go ? nlohmann::ordered_json(go) : nlohmann::ordered_json(nullptr);
  const char* report_to = std::getenv("ORKANO_STUB_REPORT_TO");
  flags["reportTo"] = report_to ? nlohmann::ordered_json(report_to) : nlohmann::ordered_json(nullptr);
  const char* script = std::getenv("ORKANO_STUB_SCRIPT");
  flags["script"] = script ? nlohmann::ordered_json(script) : nlohmann::ordered_json(nullptr);
  const char* measure = std::getenv("ORKANO_STUB_MEASURE");
  flags["measure"] = measure ? std::atoi(measure) : 0;
  const char* churn = std::getenv("ORKANO_STUB_FRAME_CHURN");
  flags["frameChurn"] = churn ? std::atoi(churn) : 0;
  flags["listenPing"] = env_is_one("ORKANO_STUB_LISTEN_PING");
  flags["flood"] = env_is_one("ORKANO_STUB_FLOOD");
  flags["links"] = env_is_one("ORKANO_STUB_LINKS");
  std::string text = flags.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // Inside a script element "</" would end it.
  for (std::size_t i = 0; (i = text.find("</", i)) != std::string::npos; i += 3) text.replace(i, 2, "<\\/");
  auto at = page.find(kFlagsMarker);
  if (at != std::string::npos) page.replace(at, std::strlen(kFlagsMarker), "window.__orkanoStub = " + text + ";");
  return page;
}

void journal_stop(const Journal& journal, const char* reason, int signal_number) {
  auto rec = Journal::record("stop");
  rec["reason"] = reason;
  if (signal_number != 0) rec["signal"] = signal_number;
  journal.append(rec);
}

void install_routes(httplib::Server& server, const Journal& journal) {
  server.set_pre_routing_handler([&journal](const httplib::Request& req, httplib::Response&) {
    auto rec = Journal::record("request");
    rec["method"] = req.method;
    rec["path"] = req.path;
    rec["target"] = req.target;
    rec["origin"] = req.has_header("Origin") ? nlohmann::ordered_json(req.get_header_value("Origin"))
                                             : nlohmann::ordered_json(nullptr);
    journal.append(rec);
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // Registered before the page route, which would otherwise match it.
  server.Get("/lumo/frame", [](const httplib::Request& req, httplib::Response& res) {
    std::string src = req.has_param("src") ? req.get_param_value("src") : std::string();
    // Only web addresses: a javascript: source would run in this origin.
    if (!starts_with(src, "http://") && !starts_with(src, "https://")) {
      res.status = 400;
      res.set_content("src must be an http:// or https:// address\n", "text/plain; charset=utf-8");
      return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(
        "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Frame host</title></head>\n"
        "<body><iframe id=\"inner\" src=\"" +
            escape_html_attribute(src) + "\" width=\"640\" height=\"400\"></iframe></body></html>\n",
        "text/html; charset=utf-8");
  });

  // The page answers at /lumo and below, so a deeper path with a query works too.
  server.Get(R"(/lumo(/.*)?)", [&journal](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(render_page(journal), "text/html; charset=utf-8");
  });

  server.Post("/report", [&journal](const httplib::Request& req, httplib::Response& res) {
    auto body = nlohmann::ordered_json::parse(req.body, nullptr, /*allow_exceptions=*/false);
    if (!body.is_object()) {
      res.status = 400;
      res.set_content("a report is one JSON object\n", "text/plain; charset=utf-8");
      return;
    }
    auto rec = Journal::record("report");
    for (auto& [key, value] : body.items()) {
      if (key != "kind" && key != "pid") rec[key] = value;  // ours, not the page's
    }
    journal.append(rec);
    res.status = 204;
  });
}

}  // namespace

int run_web(const WebMode& mode, const Journal& journal) {
#ifndef _WIN32
  // Blocked before any thread starts so only the waiting thread takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
#endif

  httplib::Server server;
  // SO_REUSEADDR only: a second instance must not share a port held by a first.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
#ifdef _WIN32
    // Windows' SO_REUSEADDR would let a second instance take the port.
    ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
#else
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
  });
  server.set_payload_max_length(kMaxReportBytes);
  // A page with frames keeps several connections per origin open between its
  // reports; each idle one holds a worker until it times out, so the default
  // pool of a few workers left reports waiting seconds each.
  server.new_task_queue = [] { return new httplib::ThreadPool(48); };
  install_routes(server, journal);

  // A backend that takes its time to come up, as a real one can: nothing
  // listens on its port meanwhile. (Binding listens at once, so the wait
  // comes before it.)
  if (const char* after = std::getenv("ORKANO_STUB_LISTEN_AFTER_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(after)));
  if (!server.bind_to_port("127.0.0.1", mode.port)) {
    std::fprintf(stderr, "orkano: cannot listen on 127.0.0.1:%d: %s\n", mode.port, std::strerror(errno));
    journal_stop(journal, "bind_failed", 0);
    return 1;
  }

  std::printf("orkano: serving http://127.0.0.1:%d/lumo\n", mode.port);
  // A talkative backend, for the bound on what a run collects.
  if (const char* chatter = std::getenv("ORKANO_STUB_CHATTER")) {
    const long long bytes = std::atoll(chatter);
    const std::string line(99, 'c');
    for (long long written = 0; written < bytes; written += 100) std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
  std::fprintf(stderr, "orkano: watching parent process %lld\n", mode.parent_pid);

  // Both watchers end the process directly: a stop() racing the start of
  // listen_after_bind() could be lost, an exit cannot.
#ifndef _WIN32
  std::thread([&journal, stop_signals] {
    int number = 0;
    while (sigwait(&stop_signals, &number) != 0) {}
    journal_stop(journal, "signal", number);
    std::_Exit(0);
  }).detach();
#endif

  std::thread([&journal, pid = mode.parent_pid] {
    while (!process_gone(pid)) std::this_thread::sleep_for(kParentPoll);
    journal_stop(journal, "parent_gone", 0);
    std::_Exit(0);
  }).detach();

  server.listen_after_bind();
  return 0;
}

}  // namespace orkano
