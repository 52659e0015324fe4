#pragma once
// New files and folders made with the system's own calls, so that a failure
// carries the system's error number and is told in the system's words (on
// Windows the C runtime's errno values are not Windows error numbers).
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>

#include "platform/base/os_error.hpp"
#include "common/result.hpp"

namespace lumo::platform {

// A new folder, failing when anything is there already. Linux: only this
// user may enter it. Windows: it takes the access of the folder it is in.
Result<void> make_private_folder(const std::filesystem::path& folder);

// A folder inside one being filled: made when missing (readable by all),
// kept when it is already a folder. A file or a link in its place fails, so
// that only real folders are walked into.
Result<void> make_or_keep_folder(const std::filesystem::path& folder);

// A file this call creates: never an existing one and never through a link,
// not inherited by started programs, written byte for byte.
class NewFile {
 public:
  static Result<NewFile> create(const std::filesystem::path& path);

  NewFile(NewFile&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}
  NewFile& operator=(NewFile&& other) noexcept {
    NewFile taken(std::move(other));
    std::swap(handle_, taken.handle_);  // the old file closes with `taken`
    return *this;
  }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();  // closes, if close() has not

  // Writes all of `bytes`, in as many calls as the system needs.
  Result<void> write_all(std::span<const std::uint8_t> bytes);
  // Closes now, reporting a failure to write back the data. Closing again
  // does nothing.
  Result<void> close();

 private:
  // A file descriptor or a HANDLE; -1 is "none" for both.
  static constexpr std::intptr_t kNone = -1;
  explicit NewFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

// Removes a file; one that cannot be removed is left as it is.
void remove_file(const std::filesystem::path& path);

}  // namespace lumo::platform
