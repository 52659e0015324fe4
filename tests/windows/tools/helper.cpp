// A small Windows program the tests start: it reports what it was given and
// behaves as told. Modes (first argument):
//   args ...        prints each argument (as the C runtime split it) as hex of its UTF-8
//   lines N         prints N numbered lines, alternating standard output and error
//   big N           writes N bytes of 'x' to standard output, then "end"
//   env NAME        prints the variable's value, or "<unset>"
//   sleep MS        sleeps, then exits 0
//   exit CODE       exits with CODE
//   alive PID       exits 0 when a process with that id runs, else 1
// Without a known mode, and always when LUMO_RECORD names a file, the raw
// command line and every argument are appended to that file (one argument
// per line, hex of UTF-8), followed by a line "end".
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string utf8(const wchar_t* w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::string hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

void record(int argc, wchar_t** argv) {
  wchar_t path[4096];
  if (!::GetEnvironmentVariableW(L"LUMO_RECORD", path, 4096)) return;
  std::string text = "cmdline " + hex(utf8(::GetCommandLineW())) + "\n";
  for (int i = 0; i < argc; ++i) text += "arg " + hex(utf8(argv[i])) + "\n";
  text += "end\n";
  // Written under a temporary name and renamed, so a reader never sees half.
  std::wstring tmp = std::wstring(path) + L".part";
  FILE* f = _wfopen(tmp.c_str(), L"wb");
  if (!f) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  // A test polling the record holds it open for a moment, and a file open
  // for reading cannot be replaced: try again for a while.
  for (int i = 0; i < 200 && !::MoveFileExW(tmp.c_str(), path, MOVEFILE_REPLACE_EXISTING); ++i) ::Sleep(10);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Bytes as written: the line ends below are the program's own.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  record(argc, argv);
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"args") {
    for (int i = 2; i < argc; ++i) std::printf("%s\n", hex(utf8(argv[i])).c_str());
    return 0;
  }
  if (mode == L"lines" && argc > 2) {
    const int n = _wtoi(argv[2]);
    for (int i = 0; i < n; ++i) {
      FILE* stream = i % 2 == 0 ? stdout : stderr;
      std::fprintf(stream, "line %d\r\n", i);
      std::fflush(stream);
      ::Sleep(20);  // lets the reader see the two streams in this order
    }
    return 0;
  }
  if (mode == L"big" && argc > 2) {
    const long n = _wtol(argv[2]);
    std::string chunk(4096, 'x');
    for (long left = n; left > 0; left -= static_cast<long>(chunk.size()))
      std::fwrite(chunk.data(), 1, left < 4096 ? static_cast<size_t>(left) : chunk.size(), stdout);
    std::printf("\nend");
    return 0;
  }
  if (mode == L"env" && argc > 2) {
    wchar_t value[4096];
    const DWORD n = ::GetEnvironmentVariableW(argv[2], value, 4096);
    std::printf("%s\n", n ? utf8(value).c_str() : "<unset>");
    return 0;
  }
  if (mode == L"sleep" && argc > 2) {
    std::printf("sleeping\n");
    std::fflush(stdout);
    ::Sleep(static_cast<DWORD>(_wtoi(argv[2])));
    return 0;
  }
  if (mode == L"exit" && argc > 2) return _wtoi(argv[2]);
  if (mode == L"alive" && argc > 2) {
    const DWORD pid = static_cast<DWORD>(_wtol(argv[2]));
    if (pid == ::GetCurrentProcessId()) return 1;  // the id went to this process: the one asked about is gone
    HANDLE p = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!p) return 1;
    DWORD code = 0;
    const bool running = ::GetExitCodeProcess(p, &code) && code == STILL_ACTIVE;
    ::CloseHandle(p);
    return running ? 0 : 1;
  }
  return 0;
}
