/*
 * Creates folders and new files with POSIX calls and returns failures as errno text. A NewFile
 * owns its descriptor until close or the destructor; only close reports a failed closing, so call
 * it after the last write.
 */
#include "platform/base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace lumo::platform {

Result<void> make_private_folder(const std::filesystem::path& folder) {
  // An existing folder is a failure here, unlike in make_or_keep_folder.
  if (::mkdir(folder.c_str(), 0700) != 0) return fail(os_error_text(errno));
  return {};
}

Result<void> make_or_keep_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return fail(os_error_text(errno));
  struct stat st {};
  // lstat does not follow links, so a symlink to a folder is refused as ENOTDIR.
  if (::lstat(folder.c_str(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
  return {};
}

Result<NewFile> NewFile::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(os_error_text(errno));
  return NewFile(fd);
}

NewFile::~NewFile() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
}

Result<void> NewFile::write_all(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* data = bytes.data();
  std::size_t size = bytes.size();
  while (size > 0) {
    ssize_t n;
    do n = ::write(static_cast<int>(handle_), data, size);
    while (n < 0 && errno == EINTR);
    if (n < 0) return fail(os_error_text(errno));
    // write may take fewer bytes than asked, so the loop goes on with the rest.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> NewFile::close() {
  if (handle_ == kNone) return {};
  // Cleared first, so the destructor cannot close the descriptor again.
  const int fd = static_cast<int>(std::exchange(handle_, kNone));
  if (::close(fd) != 0) return fail(os_error_text(errno));
  return {};
}

void remove_file(const std::filesystem::path& path) { ::unlink(path.c_str()); }

}  // namespace lumo::platform
