// Image files named by pages: only regular files, opened without waiting on
// a FIFO or a device, their size judged before anything is read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/desktop/images.hpp"

namespace lumo::platform {

Result<void> check_image_path(const std::filesystem::path& path) {
  if (!path.has_root_directory()) return fail("the image path must be absolute: " + path.string());
  return {};
}

Result<std::vector<std::uint8_t>> read_image_bytes(const std::filesystem::path& path) {
  const std::string name = path.string();
  // Judged before it is opened (opening a device can act on it), and again
  // once open, in case the name changed meanwhile.
  struct stat named {};
  if (::stat(name.c_str(), &named) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return fail("no image file at " + name);
    return fail("cannot read " + name + ": " + std::strerror(errno));
  }
  if (!S_ISREG(named.st_mode)) return fail("no image file at " + name + " (not a regular file)");
  // Non-blocking: opening a FIFO for reading would wait for a writer.
  const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return fail("no image file at " + name);
    return fail("cannot read " + name + ": " + std::strerror(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("cannot read " + name + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("no image file at " + name + " (not a regular file)");
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxEncodedImageBytes)
    return fail("the image file " + name + " is too large");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot read " + name + ": " + std::strerror(errno));
    if (n == 0) break;  // shrank while read
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace lumo::platform
