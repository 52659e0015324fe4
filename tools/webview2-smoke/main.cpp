// webview2-smoke: runs the product as a person would and checks what only a
// real WebView2 runtime can show. The program it starts is the product itself
// (orkano-lumo.exe beside this one, or the one named by --program), with the
// stand-in backend orkano.exe beside it; the backend's page loads this
// program's script (ORKANO_STUB_SCRIPT), which reports to this program what
// the page saw. Everything else is done from outside, as a user does it: real
// keystrokes and clicks (SendInput), the window minimised and restored, another
// window brought forward, processes ended by their ids.
//
// Prints the runtime's version and which request-filter path the product took
// (from the product's run log on its standard error), one line per check, then
// "pass" or "fail" (exit code 0 or 1). The product's own lines are passed on
// to standard error as they come.
#include <httplib.h>

#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The page's side: reports what it sees to this program. Its timer asks for
// a window without the user; a click asks for one with the user.
constexpr char kScript[] = R"((function () {
  const base = "@BASE@";
  const doc = "doc-" + Math.random().toString(36).slice(2);
  const post = (record) => fetch(base + "/post", {method: "POST", body: JSON.stringify(Object.assign(
      {doc, w: innerWidth, h: innerHeight, focus: document.hasFocus()}, record))}).catch(() => {});
  addEventListener("keydown", (e) => post({kind: "key", key: e.key}));
  addEventListener("resize", () => post({kind: "size"}));
  addEventListener("click", () => { window.open(base + "/opened?how=click"); });
  setTimeout(() => { window.open(base + "/opened?how=timer"); }, 300);
  post({kind: "hello"});
})();
)";

std::wstring widen(const std::string& s) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring out(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) ::MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, out.data(), n);
  return out;
}
std::string narrow(const std::wstring& s) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, s.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, s.c_str(), -1, out.data(), n, nullptr, nullptr);
  return out;
}

// Runs this thread's messages for `limit` (the driver's own window needs them).
void pump(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  do {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  } while (Clock::now() < end);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) return false;
    pump(20ms);
  }
  return true;
}

// What the pages reported and which addresses the system opened.
class Record {
 public:
  void add(json r) {
    std::lock_guard lock(m_);
    reports_.push_back(std::move(r));
  }
  void opened(const std::string& how) {
    std::lock_guard lock(m_);
    ++opened_[how];
  }
  int opened_count(const std::string& how) {
    std::lock_guard lock(m_);
    return opened_[how];
  }
  std::vector<json> since(std::size_t mark) {
    std::lock_guard lock(m_);
    return {reports_.begin() + static_cast<std::ptrdiff_t>(std::min(mark, reports_.size())), reports_.end()};
  }
  std::size_t size() {
    std::lock_guard lock(m_);
    return reports_.size();
  }
  // The first report from `mark` on that matches, within `limit`.
  std::optional<json> wait(const std::function<bool(const json&)>& match, std::chrono::milliseconds limit,
                           std::size_t mark) {
    std::optional<json> found;
    wait_until(
        [&] {
          for (const auto& r : since(mark))
            if (match(r)) {
              found = r;
              return true;
            }
          return false;
        },
        limit);
    return found;
  }

 private:
  std::mutex m_;
  std::vector<json> reports_;
  std::map<std::string, int> opened_;
};

// The product, started with its standard error read line by line (its run log).
class Product {
 public:
  bool start(const std::wstring& program) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    if (!::CreatePipe(&read, &write, &inherit, 0)) return false;
    ::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    // Only the pipe's end goes to the product.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> list_bytes(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_bytes.data());
    ::InitializeProcThreadAttributeList(list, 1, 0, &size);
    ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &write, sizeof write, nullptr, nullptr);
    STARTUPINFOEXW start{};
    start.StartupInfo.cb = sizeof start;
    start.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    start.StartupInfo.hStdOutput = write;
    start.StartupInfo.hStdError = write;
    start.lpAttributeList = list;
    std::wstring command = L"\"" + program + L"\"";
    PROCESS_INFORMATION info{};
    const BOOL ok = ::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                                     EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &start.StartupInfo, &info);
    ::DeleteProcThreadAttributeList(list);
    ::CloseHandle(write);
    if (!ok) {
      ::CloseHandle(read);
      return false;
    }
    ::CloseHandle(info.hThread);
    process_ = info.hProcess;
    pid_ = info.dwProcessId;
    // Detached: a process the product left behind holding the pipe must not
    // hold up this program's end.
    std::thread([out = out_, pid = pid_, read] {
      std::string pending;
      char buf[4096];
      DWORD n = 0;
      while (::ReadFile(read, buf, sizeof buf, &n, nullptr) && n > 0) {
        pending.append(buf, n);
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
          std::string line = pending.substr(0, end);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          // Passed on as it comes, for whoever reads this run's output.
          std::fprintf(stderr, "  product %lu: %s\n", static_cast<unsigned long>(pid), line.c_str());
          std::lock_guard lock(out->m);
          out->lines.push_back(line);
        }
      }
      ::CloseHandle(read);
    }).detach();
    return true;
  }
  ~Product() {
    if (process_ && ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) ::TerminateProcess(process_, 1);
    if (process_) ::CloseHandle(process_);
  }
  DWORD pid() const { return pid_; }
  // The last run-log line holding `text`.
  std::optional<std::string> last_line(const std::string& text) {
    std::lock_guard lock(out_->m);
    for (auto it = out_->lines.rbegin(); it != out_->lines.rend(); ++it)
      if (it->find(text) != std::string::npos) return *it;
    return std::nullopt;
  }
  // The product's own visible top-level window.
  HWND window() const {
    struct Find {
      DWORD pid;
      HWND found = nullptr;
    } find{pid_};
    ::EnumWindows(
        [](HWND hwnd, LPARAM data) -> BOOL {
          auto* f = reinterpret_cast<Find*>(data);
          DWORD pid = 0;
          ::GetWindowThreadProcessId(hwnd, &pid);
          if (pid != f->pid || !::IsWindowVisible(hwnd) || ::GetWindow(hwnd, GW_OWNER)) return TRUE;
          f->found = hwnd;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&find));
    return find.found;
  }
  // As a user closing it: WM_CLOSE to its windows; its exit code, or nullopt
  // when it has not ended within `limit`.
  std::optional<DWORD> close(std::chrono::milliseconds limit) {
    ::EnumWindows(
        [](HWND hwnd, LPARAM data) -> BOOL {
          DWORD pid = 0;
          ::GetWindowThreadProcessId(hwnd, &pid);
          if (pid == static_cast<DWORD>(data) && ::IsWindowVisible(hwnd)) ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
          return TRUE;
        },
        static_cast<LPARAM>(pid_));
    if (!wait_until([this] { return ::WaitForSingleObject(process_, 0) == WAIT_OBJECT_0; }, limit)) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    return code;
  }

 private:
  struct Output {
    std::mutex m;
    std::vector<std::string> lines;
  };
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
  std::shared_ptr<Output> out_ = std::make_shared<Output>();
};

// The window in front, as the system lets a test bring it there: this
// thread's input joined to the one in front for the moment of the switch.
bool bring_forward(HWND hwnd) {
  const HWND front = ::GetForegroundWindow();
  const DWORD front_thread = front ? ::GetWindowThreadProcessId(front, nullptr) : 0;
  const DWORD me = ::GetCurrentThreadId();
  const bool joined = front_thread && front_thread != me && ::AttachThreadInput(me, front_thread, TRUE);
  ::SetForegroundWindow(hwnd);
  ::BringWindowToTop(hwnd);
  if (joined) ::AttachThreadInput(me, front_thread, FALSE);
  pump(400ms);
  return ::GetForegroundWindow() == hwnd;
}

// A key as the keyboard sends it (to whatever has the focus).
void press(wchar_t c) {
  const SHORT scan = ::VkKeyScanW(c);
  INPUT in[2]{};
  in[0].type = in[1].type = INPUT_KEYBOARD;
  in[0].ki.wVk = in[1].ki.wVk = static_cast<WORD>(LOBYTE(scan));
  in[1].ki.dwFlags = KEYEVENTF_KEYUP;
  ::SendInput(2, in, sizeof(INPUT));
  pump(100ms);
}

// A left click at a point of the screen, as the mouse sends it.
void click(POINT at) {
  const int w = ::GetSystemMetrics(SM_CXSCREEN), h = ::GetSystemMetrics(SM_CYSCREEN);
  INPUT in[3]{};
  for (auto& i : in) {
    i.type = INPUT_MOUSE;
    i.mi.dx = static_cast<LONG>(at.x * 65535LL / std::max(1, w - 1));
    i.mi.dy = static_cast<LONG>(at.y * 65535LL / std::max(1, h - 1));
    i.mi.dwFlags = MOUSEEVENTF_ABSOLUTE;
  }
  in[0].mi.dwFlags |= MOUSEEVENTF_MOVE;
  in[1].mi.dwFlags |= MOUSEEVENTF_LEFTDOWN;
  in[2].mi.dwFlags |= MOUSEEVENTF_LEFTUP;
  ::SendInput(3, in, sizeof(INPUT));
  pump(100ms);
}

// Another process's command line: the native call that gives it (Windows
// 8.1 on), else read from the process's own parameter block.
std::wstring command_line(DWORD pid) {
  using Query = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  static const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  HANDLE process = ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (!process || !query) {
    if (process) ::CloseHandle(process);
    return {};
  }
  std::wstring out;
  std::vector<char> buf(64 * 1024);
  ULONG size = 0;
  constexpr ULONG kCommandLineInformation = 60;
  if (query(process, kCommandLineInformation, buf.data(), static_cast<ULONG>(buf.size()), &size) == 0) {
    const auto* text = reinterpret_cast<const UNICODE_STRING*>(buf.data());
    if (text->Buffer) out.assign(text->Buffer, text->Length / sizeof(wchar_t));
  }
  PROCESS_BASIC_INFORMATION basic{};
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS parameters{};
  if (out.empty() && query(process, 0 /* ProcessBasicInformation */, &basic, sizeof basic, &size) == 0 &&
      ::ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, nullptr) &&
      ::ReadProcessMemory(process, peb.ProcessParameters, &parameters, sizeof parameters, nullptr)) {
    out.resize(parameters.CommandLine.Length / sizeof(wchar_t));
    if (!::ReadProcessMemory(process, parameters.CommandLine.Buffer, out.data(), parameters.CommandLine.Length,
                             nullptr))
      out.clear();
  }
  ::CloseHandle(process);
  return out;
}

// The renderers of a browser process, from the system's process list: its
// children whose command line says "--type=renderer".
std::vector<DWORD> renderers_of(DWORD browser) {
  std::vector<DWORD> found;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry))
    if (entry.th32ParentProcessID == browser &&
        command_line(entry.th32ProcessID).find(L"--type=renderer") != std::wstring::npos)
      found.push_back(entry.th32ProcessID);
  ::CloseHandle(snapshot);
  return found;
}

bool end_process(DWORD pid) {
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (!process) return false;
  const bool ended = ::TerminateProcess(process, 1) && ::WaitForSingleObject(process, 5000) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return ended;
}

// "... browser process <pid>, ..." of the product's line about its view.
DWORD browser_in(const std::string& line) {
  const auto at = line.find("browser process ");
  return at == std::string::npos ? 0 : static_cast<DWORD>(std::strtoul(line.c_str() + at + 16, nullptr, 10));
}

int free_port() {
  httplib::Server probe;
  const int port = probe.bind_to_any_port("127.0.0.1");
  return port;
}

// A plain window of this program's own, to take the foreground from the product.
HWND own_window() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = ::DefWindowProcW;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"LumoWebView2Smoke";
  ::RegisterClassW(&wc);
  HWND hwnd = ::CreateWindowExW(0, wc.lpszClassName, L"webview2-smoke", WS_OVERLAPPEDWINDOW, 40, 40, 320, 200, nullptr,
                                nullptr, wc.hInstance, nullptr);
  ::ShowWindow(hwnd, SW_SHOWNORMAL);
  return hwnd;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  ::SetProcessDPIAware();  // screen coordinates for the clicks as the system has them
  std::wstring program;
  for (int i = 1; i < argc; ++i)
    if (std::wstring(argv[i]) == L"--program" && i + 1 < argc) program = argv[++i];
  if (program.empty()) {
    wchar_t self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    program = std::wstring(self, n);
    program = program.substr(0, program.find_last_of(L"\\/") + 1) + L"orkano-lumo.exe";
  }

  int failures = 0;
  const auto began = Clock::now();
  const auto check = [&](const std::string& name, bool ok, const std::string& detail = "") {
    const double at = std::chrono::duration<double>(Clock::now() - began).count();
    std::printf("%s %s%s%s [%.1f s]\n", ok ? "ok  " : "FAIL", name.c_str(), detail.empty() ? "" : ": ", detail.c_str(),
                at);
    std::fflush(stdout);
    if (!ok) ++failures;
    return ok;
  };

  Record record;
  httplib::Server server;
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    check("this program listens on a loopback port", false);
    std::printf("fail\n");
    return 1;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::string script = kScript;
  script.replace(script.find("@BASE@"), 6, base);
  server.Get("/control.js", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(script, "text/javascript");
  });
  server.Post("/post", [&](const httplib::Request& req, httplib::Response& res) {
    auto r = json::parse(req.body, nullptr, false);
    if (r.is_object()) record.add(std::move(r));
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_content("null", "application/json");
  });
  server.Get("/opened", [&](const httplib::Request& req, httplib::Response& res) {
    record.opened(req.get_param_value("how"));
    res.set_content("<!doctype html><title>webview2-smoke</title><p>Opened by the smoke program; close this tab.",
                    "text/html");
  });
  std::thread serving([&] { server.listen_after_bind(); });

  // What the product's children inherit: the backend's page loads the script.
  // A runtime double beside a test build plays the page and reports to the
  // same address; a test build takes the backend's port from here (a release
  // build keeps its own).
  ::SetEnvironmentVariableW(L"ORKANO_STUB_SCRIPT", widen(base + "/control.js").c_str());
  ::SetEnvironmentVariableW(L"LUMO_WV2_DOUBLE_PAGE", widen(base).c_str());
  ::SetEnvironmentVariableW(L"LUMO_TEST_PORTS", std::to_wstring(free_port()).c_str());

  const auto hello_from_new = [&](std::set<std::string>& seen, std::chrono::milliseconds limit, std::size_t mark) {
    auto hello = record.wait(
        [&](const json& r) { return r.value("kind", "") == "hello" && !seen.count(r.value("doc", "")); }, limit, mark);
    if (hello) seen.insert(hello->value("doc", ""));
    return hello;
  };
  std::set<std::string> docs;

  auto first = std::make_unique<Product>();
  if (!check("the product starts", first->start(program), narrow(program))) {
    server.stop();
    serving.join();
    std::printf("fail\n");
    return 1;
  }
  const auto hello = hello_from_new(docs, 90s, 0);
  check("the product hands its window over to the backend's page", hello.has_value());
  // The product's line about its latest view, once it names another browser
  // process than `not_of`.
  const auto view_line = [&](Product& p, DWORD not_of) {
    std::optional<std::string> line;
    wait_until([&] { return (line = p.last_line("WebView2 runtime")).has_value() && browser_in(*line) != not_of; },
               10s);
    return line;
  };
  const auto line = view_line(*first, 0);
  if (line) {
    const auto from = line->find("WebView2 runtime ") + 17;
    std::printf("runtime: %s\n", line->substr(from, line->find(", browser process") - from).c_str());
    std::printf("request filter: %s\n", line->find("with source kinds") != std::string::npos
                                            ? "with request source kinds (frames' requests seen)"
                                            : "without request source kinds (an older runtime)");
  }
  check("the run log names the runtime, its browser process and the filter path", line.has_value());

  HWND window = first->window();
  if (hello && window) {
    const std::string doc = hello->value("doc", "");
    const auto key_from = [&](const std::string& key, std::size_t mark) {
      return record.wait(
          [&](const json& r) {
            return r.value("kind", "") == "key" && r.value("doc", "") == doc && r.value("key", "") == key;
          },
          5s, mark);
    };

    // Another window in front, then the product again: typing reaches the page.
    HWND mine = own_window();
    const bool away = bring_forward(mine);
    const bool back = bring_forward(window);
    std::size_t mark = record.size();
    press(L'q');
    check("typing reaches the page after another window was in front", away && back && key_from("q", mark),
          !away || !back ? "the system did not let the windows come forward" : "");

    // Minimised and restored: typing reaches the page, its size never changed.
    json before = *hello;  // the page's last word on its size
    for (const auto& r : record.since(0))
      if (r.value("doc", "") == doc) before = r;
    mark = record.size();
    ::ShowWindow(window, SW_MINIMIZE);
    pump(600ms);
    ::ShowWindow(window, SW_RESTORE);
    const bool restored = bring_forward(window);
    press(L'z');
    const auto typed = key_from("z", mark);
    check("typing reaches the page after the window was minimised and restored", restored && typed);
    std::string sizes;
    bool same = typed.has_value();
    for (const auto& r : record.since(mark)) {
      if (r.value("doc", "") != doc) continue;
      sizes += " " + std::to_string(r.value("w", 0)) + "x" + std::to_string(r.value("h", 0));
      same = same && r.value("w", 0) == before.value("w", -1) && r.value("h", 0) == before.value("h", -1);
    }
    check("the page keeps its size across minimise and restore", same,
          "before " + std::to_string(before.value("w", 0)) + "x" + std::to_string(before.value("h", 0)) + ", then" +
              sizes);
    ::DestroyWindow(mine);

    // A page's timer opens nothing; the user's click opens its address once.
    pump(1000ms);
    RECT client{};
    ::GetClientRect(window, &client);
    POINT at{client.right / 2, client.bottom - 30};
    ::ClientToScreen(window, &at);
    click(at);
    wait_until([&] { return record.opened_count("click") > 0; }, 10s);
    pump(1500ms);
    const int timer = record.opened_count("timer"), clicked = record.opened_count("click");
    check("a timer's window.open opens nothing, a click's opens once", timer == 0 && clicked == 1,
          "timer " + std::to_string(timer) + ", click " + std::to_string(clicked));

    // The renderer, found in the process list, ended: the page comes back.
    const DWORD browser = line ? browser_in(*line) : 0;
    const auto renderers = renderers_of(browser);
    mark = record.size();
    for (DWORD pid : renderers) end_process(pid);
    check("the page loads again after its renderer was ended", !renderers.empty() && hello_from_new(docs, 30s, mark),
          std::to_string(renderers.size()) + " renderer(s) of browser process " + std::to_string(browser));

    // The browser process ended by its id: a new one, and the page again.
    mark = record.size();
    const bool ended = browser && end_process(browser);
    const bool again = ended && hello_from_new(docs, 60s, mark).has_value();
    const auto next = view_line(*first, browser);
    const DWORD browser2 = next ? browser_in(*next) : 0;
    check("the page loads again in a new browser process after the browser process was ended",
          again && browser2 && browser2 != browser,
          "browser process " + std::to_string(browser) + ", then " + std::to_string(browser2));
  }

  // A second copy on the same profile right after the first ends.
  const auto code = first->close(30s);
  check("the product ends with 0 when its window is closed", code && *code == 0,
        code ? "exit code " + std::to_string(*code) : "still running after 30 s");
  first.reset();
  Product second;
  const std::size_t mark = record.size();
  const bool started = second.start(program);
  const auto hello2 = started ? hello_from_new(docs, 90s, mark) : std::nullopt;
  check("a second copy on the same profile, started right after, loads the page", hello2.has_value());
  const auto code2 = second.close(30s);
  check("the second copy ends with 0 when its window is closed", code2 && *code2 == 0,
        code2 ? "exit code " + std::to_string(*code2) : "still running after 30 s");

  server.stop();
  serving.join();
  std::printf("%s\n", failures == 0 ? "pass" : "fail");
  return failures == 0 ? 0 : 1;
}
