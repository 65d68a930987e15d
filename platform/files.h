// The file primitives that each system provides. How a finished file is
// published, and whose leftovers may be removed, is decided once above
// them, in publish.cc.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace platform {

using Bytes = std::span<const std::uint8_t>;

namespace files {

// An open file (or directory), closed when its owner goes.
class File {
 public:
  File() = default;
  explicit File(std::intptr_t native) : native_(native) {}
  File(File&& other) noexcept : native_(std::exchange(other.native_, kNone)) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      Close();
      native_ = std::exchange(other.native_, kNone);
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { Close(); }

  bool valid() const { return native_ != kNone; }
  std::intptr_t native() const { return native_; }
  // Closes now; false when the system reports that the close failed.
  bool Close();

 private:
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t native_ = kNone;
};

enum class Made { kMade, kExists, kFailed };

// Creates the file `path`, which must not exist yet, for writing: mode 0644
// with the user's umask applied, never through a symlink. For as long as
// the returned file stays open it is marked as in use, so that
// RemoveIfAbandoned leaves it alone from any process, container or machine.
File CreateNew(const std::string& path, Made& made);

// Lets the maker of `file`, just made by CreateNew, read and write it by
// its name while it is built, whatever the umask took from mode 0644
// (0277 leaves 0400): the engine opens a database again by its name. The
// mode it was made with, to be given back by SetMode before it is
// published; nullopt when nothing had to change.
std::optional<std::uint32_t> OpenToItsMaker(const File& file);
bool SetMode(const File& file, std::uint32_t mode);

// A file in `dir` that has no name until LinkUnnamed gives it one; invalid
// where the system or the filesystem has no such files.
File CreateUnnamed(const std::string& dir);

bool WriteAll(const File& file, std::span<const Bytes> pieces);

// Makes the file's data durable.
bool Sync(const File& file);

enum class Moved { kMoved, kTaken, kUnsupported, kFailed };

// Gives the unnamed `file` the name `target` unless something is there.
Moved LinkUnnamed(const File& file, const std::string& target);

// Gives `from` the name `to` unless something is at `to`, and takes the
// name `from` away; kUnsupported where the filesystem cannot move without
// replacing.
Moved MoveNoReplace(const std::string& from, const std::string& to);

// Moves `from` to `to`, replacing what is there: only under LockDirectory,
// after checking that nothing is at `to`.
bool MoveReplacing(const std::string& from, const std::string& to);

// Holds the lock of the directory `dir` until the returned file is closed;
// waits while another process holds it, for two seconds at most. Invalid
// when it cannot be had.
File LockDirectory(const std::string& dir);

// Whether any entry, of any kind, is at `path` (a symlink is not followed).
bool EntryExists(const std::string& path);

std::vector<std::string> ListDirectory(const std::string& dir);

// Fills `out` from the file at `offset`; false when it cannot.
using ReadAt =
    std::function<bool(std::uint64_t offset, std::span<std::uint8_t> out)>;
// Tells from a file's size and bytes whether it holds what the program
// writes aside.
using ContentCheck =
    std::function<bool(std::uint64_t size, const ReadAt& read)>;

// Removes the file `name` in `dir` when it is a regular file (on POSIX, of
// this user) with one link only, on which nobody holds a lock of any kind
// (CreateNew's mark, the engine's, a flock; on Windows: that nobody has it
// open), and whose content `ours` accepts; true when it was removed.
bool RemoveIfAbandoned(const std::string& dir, const std::string& name,
                       const ContentCheck& ours);

// Makes the directory's entries durable; false when the system reports
// that it could not.
bool SyncDirectory(const std::string& dir);

void Remove(const std::string& path) noexcept;

}  // namespace files
}  // namespace platform
