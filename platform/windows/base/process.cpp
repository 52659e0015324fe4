// Child processes on Windows: CreateProcessW with CREATE_NO_WINDOW, standard
// output and error on overlapped named pipes so one thread per child can wait
// on both pipes and the process at once, and the process HANDLE kept so a kill
// reaches exactly that process, never a later one that reuses its id.
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/base/os_error.hpp"
#include "platform/base/process.hpp"
#include "platform/base/process_events.hpp"
#include "platform/base/system.hpp"
#include "platform/base/thread.hpp"
#include "platform/base/windows_cmdline.hpp"
#include "platform/windows/base/wide.hpp"

namespace lumo::platform {
namespace {

using windows::from_wide;
using windows::to_wide;

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h(o.h) { o.h = nullptr; }
  Handle& operator=(Handle&& o) noexcept {
    reset();
    h = o.h;
    o.h = nullptr;
    return *this;
  }
  ~Handle() { reset(); }
  void reset() {
    if (h) ::CloseHandle(h);
    h = nullptr;
  }
  explicit operator bool() const { return h != nullptr; }
};

class WindowsChild final : public ChildHandle {
 public:
  WindowsChild(Handle process, DWORD pid, Handle stdin_write)
      : process_(std::move(process)), pid_(pid), stdin_(std::move(stdin_write)) {}
  Result<void> kill() override {
    if (!process_) return fail("process handle is not available");
    // An ended process cannot be killed (Wine's TerminateProcess would say it was).
    if (::WaitForSingleObject(process_.h, 0) == WAIT_OBJECT_0) return fail("kill: the process has already exited");
    if (!::TerminateProcess(process_.h, 1)) return fail("kill: " + os_error_text(::GetLastError()));
    return {};
  }
  std::int64_t pid() const override { return pid_; }

 private:
  Handle process_;
  DWORD pid_;
  Handle stdin_;  // kept open: the child's input is never written, never closed early
};

// A pipe whose reading end (ours) is overlapped and not inherited; the
// writing end is inheritable for the child.
bool make_output_pipe(Handle& ours, Handle& theirs) {
  static std::atomic<unsigned> counter{0};
  const std::wstring name = L"\\\\.\\pipe\\lumo-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(counter++) + L"-" + to_wide(random_alnum(8));
  ours = Handle(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536, 0, nullptr));
  if (!ours) return false;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  theirs =
      Handle(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return static_cast<bool>(theirs);
}

bool make_input_pipe(Handle& theirs, Handle& ours) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &inherit, 0)) return false;
  theirs = Handle(r);
  ours = Handle(w);
  return ::SetHandleInformation(w, HANDLE_FLAG_INHERIT, 0) != 0;
}

// Programs named without a folder are taken from the system folder when they
// are there (netstat, taskkill), so a same-named file in the current folder
// is never run in their place.
std::wstring resolve(const std::filesystem::path& program) {
  std::wstring p = program.wstring();
  if (p.find_first_of(L"\\/:") != std::wstring::npos) return p;
  wchar_t system[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return p;
  std::wstring candidate = std::wstring(system, n) + L"\\" + p;
  if (candidate.size() < 4 || _wcsicmp(candidate.c_str() + candidate.size() - 4, L".exe") != 0) candidate += L".exe";
  if (::GetFileAttributesW(candidate.c_str()) != INVALID_FILE_ATTRIBUTES) return candidate;
  return p;
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                                        static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The inherited environment with each set variable replacing an inherited
// one (names compare without regard to case, as Windows does).
std::wstring environment_block(const Command& cmd) {
  std::vector<std::pair<std::wstring, std::wstring>> set;
  for (const auto& [k, v] : cmd.environment()) set.emplace_back(to_wide(k), to_wide(v));
  std::wstring block;
  if (wchar_t* env = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = env; *e; e += std::wcslen(e) + 1) {
      std::wstring_view entry(e);
      // "=C:=C:\\dir" entries start with '=': their name runs to the second one.
      const auto eq = entry.find(L'=', 1);
      const auto name = entry.substr(0, eq);
      bool replaced = false;
      for (const auto& [k, v] : set) replaced = replaced || same_name(name, k);
      if (!replaced) block.append(entry).push_back(L'\0');
    }
    ::FreeEnvironmentStringsW(env);
  }
  for (const auto& [k, v] : set) block.append(k + L"=" + v).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// The job whose children die with the shell: made once, its handle never
// closed, so it closes only when the process ends, however it ends.
Result<HANDLE> shell_job() {
  static const HANDLE job = [] {
    HANDLE j = ::CreateJobObjectW(nullptr, nullptr);
    if (!j) return HANDLE{};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      ::CloseHandle(j);
      return HANDLE{};
    }
    return j;
  }();
  if (!job) return fail("no job object for the child processes");
  return job;
}

struct Started {
  Handle process;
  DWORD pid = 0;
  Handle in, out, err;
};

Result<Started> start(const Command& cmd) {
  Handle in_child, in_ours, out_ours, out_child, err_ours, err_child;
  if (!make_input_pipe(in_child, in_ours) || !make_output_pipe(out_ours, out_child) ||
      !make_output_pipe(err_ours, err_child))
    return fail("pipe: " + os_error_text(::GetLastError()));

  // Only these three handles are inherited, so a child started at the same
  // time on another thread never holds our pipes open.
  HANDLE inherit[3] = {in_child.h, out_child.h, err_child.h};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attr_store(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_store.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size))
    return fail("process attributes: " + os_error_text(::GetLastError()));
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { ::DeleteProcThreadAttributeList(a); }
  } guard{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr,
                                   nullptr))
    return fail("process attributes: " + os_error_text(::GetLastError()));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in_child.h;
  si.StartupInfo.hStdOutput = out_child.h;
  si.StartupInfo.hStdError = err_child.h;
  si.lpAttributeList = attrs;

  const std::wstring program = resolve(cmd.program());
  std::wstring line = to_wide(build_command_line(from_wide(program), cmd.arguments()));
  std::wstring env = cmd.environment().empty() ? std::wstring() : environment_block(cmd);

  HANDLE job = nullptr;
  if (cmd.ends_with_shell()) {
    auto made = shell_job();
    if (!made) return fail("failed to spawn " + from_wide(program) + ": " + made.error());
    job = *made;
  }
  PROCESS_INFORMATION pi{};
  // A child bound to the job starts suspended and runs only once it is in
  // the job: it never runs a moment outside it.
  const DWORD flags =
      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | (job ? CREATE_SUSPENDED : 0);
  const bool has_folder = program.find_first_of(L"\\/:") != std::wstring::npos;
  if (!::CreateProcessW(has_folder ? program.c_str() : nullptr, line.data(), nullptr, nullptr, TRUE, flags,
                        env.empty() ? nullptr : env.data(), nullptr, &si.StartupInfo, &pi))
    return fail("failed to spawn " + from_wide(program) + ": " + os_error_text(::GetLastError()));
  if (job) {
    if (!::AssignProcessToJobObject(job, pi.hProcess)) {
      const DWORD error = ::GetLastError();
      ::TerminateProcess(pi.hProcess, 1);
      ::CloseHandle(pi.hThread);
      ::CloseHandle(pi.hProcess);
      return fail("failed to spawn " + from_wide(program) + ": " + os_error_text(error));
    }
    ::ResumeThread(pi.hThread);
  }
  ::CloseHandle(pi.hThread);

  Started s;
  s.process = Handle(pi.hProcess);
  s.pid = pi.dwProcessId;
  s.in = std::move(in_ours);
  s.out = std::move(out_ours);
  s.err = std::move(err_ours);
  return s;
}

// One overlapped reader of a pipe.
struct Reader {
  Handle pipe;
  Handle event{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  OVERLAPPED ov{};
  char buf[65536];
  bool pending = false;

  bool open() const { return static_cast<bool>(pipe); }
  // Starts reads until one is pending; delivers what completes at once.
  template <class Sink>
  void arm(Sink& sink) {
    while (pipe && !pending) {
      ov = OVERLAPPED{};
      ov.hEvent = event.h;
      DWORD n = 0;
      if (::ReadFile(pipe.h, buf, sizeof buf, &n, &ov)) {
        if (n > 0) sink(buf, n);
        continue;
      }
      if (::GetLastError() == ERROR_IO_PENDING) {
        pending = true;
        return;
      }
      pipe.reset();  // broken pipe: every writer is gone
    }
  }
  // The pending read has finished: deliver it.
  template <class Sink>
  void complete(Sink& sink) {
    DWORD n = 0;
    pending = false;
    if (::GetOverlappedResult(pipe.h, &ov, &n, FALSE)) {
      if (n > 0) sink(buf, n);
    } else {
      pipe.reset();
    }
  }
  void cancel() {
    if (!pending) return;
    ::CancelIoEx(pipe.h, &ov);
    DWORD n = 0;
    ::GetOverlappedResult(pipe.h, &ov, &n, TRUE);
    pending = false;
    pipe.reset();
  }
};

// Reads both output pipes until the child has exited and its output is read,
// then returns its exit code.
template <class OnOut, class OnErr>
std::optional<std::int32_t> pump(HANDLE process, Handle out, Handle err, OnOut on_out, OnErr on_err) {
  Reader readers[2];
  readers[0].pipe = std::move(out);
  readers[1].pipe = std::move(err);
  auto deliver = [&](int i, const char* d, DWORD n) {
    if (i == 0) on_out(d, n);
    else on_err(d, n);
  };
  auto sink0 = [&](const char* d, DWORD n) { deliver(0, d, n); };
  auto sink1 = [&](const char* d, DWORD n) { deliver(1, d, n); };
  auto arm_all = [&] {
    readers[0].arm(sink0);
    readers[1].arm(sink1);
  };
  arm_all();
  bool exited = false;
  while (!exited) {
    HANDLE waits[3];
    int which[3];
    DWORD count = 0;
    for (int i = 0; i < 2; ++i)
      if (readers[i].pending) {
        which[count] = i;
        waits[count++] = readers[i].event.h;
      }
    which[count] = -1;
    waits[count++] = process;
    const DWORD r = ::WaitForMultipleObjects(count, waits, FALSE, INFINITE);
    if (r >= WAIT_OBJECT_0 + count) break;
    const int i = which[r - WAIT_OBJECT_0];
    if (i < 0) {
      exited = true;
    } else {
      if (i == 0) readers[0].complete(sink0);
      else readers[1].complete(sink1);
      arm_all();
    }
  }
  // The child is gone; what it wrote is in the pipes. A descendant may hold
  // them open, so the rest is read for a short while only.
  const ULONGLONG deadline = ::GetTickCount64() + 200;
  for (;;) {
    HANDLE waits[2];
    int which[2];
    DWORD count = 0;
    for (int i = 0; i < 2; ++i)
      if (readers[i].pending) {
        which[count] = i;
        waits[count++] = readers[i].event.h;
      }
    if (count == 0) break;
    const ULONGLONG now = ::GetTickCount64();
    const DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    const DWORD r = ::WaitForMultipleObjects(count, waits, FALSE, left);
    if (r >= WAIT_OBJECT_0 + count) break;
    const int i = which[r - WAIT_OBJECT_0];
    if (i == 0) readers[0].complete(sink0);
    else readers[1].complete(sink1);
    arm_all();
  }
  readers[0].cancel();
  readers[1].cancel();
  DWORD code = 0;
  if (exited && ::GetExitCodeProcess(process, &code)) return static_cast<std::int32_t>(code);
  return std::nullopt;
}

}  // namespace

Result<Command> Command::sidecar(const std::string& name) {
  auto exe = own_executable();
  if (!exe) return fail(exe.error());
  if (!exe->has_parent_path()) return fail("the folder of the running executable cannot be determined");
  std::wstring file = to_wide(name);
  if (file.size() < 4 || _wcsicmp(file.c_str() + file.size() - 4, L".exe") != 0) file += L".exe";
  return Command(exe->parent_path() / file);
}

Result<Spawned> Command::spawn() const {
  auto s = start(*this);
  if (!s) return fail(s.error());
  HANDLE dup = nullptr;
  ::DuplicateHandle(::GetCurrentProcess(), s->process.h, ::GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS);

  auto [queue, stream] = ProcessEventQueue::make();
  auto reader = start_thread(
      [queue = queue, process = std::move(s->process), out = std::move(s->out), err = std::move(s->err)]() mutable {
        LineSplitter out_lines, err_lines;
        auto to_out = [&](std::string line) { queue->push({ProcessEvent::Kind::Stdout, std::move(line), {}, {}}); };
        auto to_err = [&](std::string line) { queue->push({ProcessEvent::Kind::Stderr, std::move(line), {}, {}}); };
        const auto code = pump(
            process.h, std::move(out), std::move(err),
            [&](const char* d, std::size_t n) { dropping_failures([&] { out_lines.feed(d, n, to_out); }); },
            [&](const char* d, std::size_t n) { dropping_failures([&] { err_lines.feed(d, n, to_err); }); });
        dropping_failures([&] {
          out_lines.finish(to_out);
          err_lines.finish(to_err);
        });
        dropping_failures([&] { queue->push({ProcessEvent::Kind::Terminated, {}, code, {}}); });
        queue->close();
      });
  if (!reader) {
    // Nobody would read its output: the program is ended at once.
    if (dup) {
      ::TerminateProcess(dup, 1);
      ::CloseHandle(dup);
    }
    return fail(reader.error());
  }

  Spawned result;
  result.events = std::move(stream);
  result.child = std::make_unique<WindowsChild>(Handle(dup), s->pid, std::move(s->in));
  return result;
}

Result<Output> Command::output() const {
  auto s = start(*this);
  if (!s) return fail(s.error());
  s->in.reset();
  Output out;
  out.code = pump(
      s->process.h, std::move(s->out), std::move(s->err),
      [&](const char* d, std::size_t n) { out.stdout_text.append(d, n); },
      [&](const char* d, std::size_t n) { out.stderr_text.append(d, n); });
  return out;
}

}  // namespace lumo::platform
