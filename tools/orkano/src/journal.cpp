#include "journal.hpp"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <sys/file.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace orkano {

namespace {

#ifdef _WIN32
constexpr int LOCK_SH = 0, LOCK_EX = 1;
#endif

// Holds an fd and its flock for the lifetime of a scope.
class LockedFile {
 public:
#ifdef _WIN32
  // The path is UTF-8; the lock covers the whole file and ends with the handle.
  LockedFile(const std::string& path, int flags, int lock) {
    std::wstring wide(path.size(), L'\0');
    wide.resize(static_cast<std::size_t>(::MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()),
                                                               wide.data(), static_cast<int>(wide.size()))));
    fd_ = ::_wopen(wide.c_str(), flags | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd_ < 0) return;
    OVERLAPPED whole{};
    ::LockFileEx(reinterpret_cast<HANDLE>(::_get_osfhandle(fd_)), lock == LOCK_EX ? LOCKFILE_EXCLUSIVE_LOCK : 0, 0,
                 MAXDWORD, MAXDWORD, &whole);
  }
#else
  LockedFile(const std::string& path, int flags, int lock) {
    fd_ = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    while (::flock(fd_, lock) != 0) {
      if (errno != EINTR) break;  // without the lock O_APPEND still keeps lines whole
    }
  }
#endif
  ~LockedFile() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

bool field_is(const nlohmann::json& rec, const char* key, const std::string& expected) {
  auto it = rec.find(key);
  return it != rec.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

}  // namespace

Journal Journal::from_environment() {
#ifdef _WIN32
  // Read wide and kept as UTF-8: the ANSI code page cannot hold every path.
  const wchar_t* wide = ::_wgetenv(L"ORKANO_JOURNAL");
  if (wide == nullptr || *wide == L'\0') return Journal(std::nullopt);
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string path(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, path.data(), n, nullptr, nullptr);
  return Journal(std::move(path));
#else
  const char* path = std::getenv("ORKANO_JOURNAL");
  if (path == nullptr || *path == '\0') return Journal(std::nullopt);
  return Journal(std::string(path));
#endif
}

nlohmann::ordered_json Journal::record(const char* kind) {
  nlohmann::ordered_json rec;
  rec["kind"] = kind;
  rec["pid"] = static_cast<long long>(::getpid());
  return rec;
}

void Journal::append(const nlohmann::ordered_json& record) const {
  if (!path_) return;
  // Text from the command line or a page need not be valid UTF-8; replace
  // bad bytes rather than throw and lose the line.
  std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += '\n';
  LockedFile file(*path_, O_WRONLY | O_APPEND | O_CREAT, LOCK_EX);
  if (file.fd() < 0) return;
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(file.fd(), data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

bool Journal::has_report(const std::string& what) const {
  if (!path_) return false;
  LockedFile file(*path_, O_RDONLY, LOCK_SH);
  if (file.fd() < 0) return false;
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(file.fd(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    auto rec = nlohmann::json::parse(content.begin() + static_cast<std::ptrdiff_t>(start),
                                     content.begin() + static_cast<std::ptrdiff_t>(end), nullptr,
                                     /*allow_exceptions=*/false);
    if (rec.is_object() && field_is(rec, "kind", "report") && field_is(rec, "what", what)) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace orkano
