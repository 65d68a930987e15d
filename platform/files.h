// The file primitives under the publishing path, private to the platform
// layer. How a finished file is published, and whose leftovers may be
// removed, is decided once above them, in publish.cc.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/scoped.h"
#include "platform/status.h"

namespace platform {

namespace files {
// Tells from a file's size and bytes whether it holds what the program
// writes aside.
using ContentCheck =
    std::function<bool(std::uint64_t size, const Reader& read)>;

// The calls the publishing path makes, each the system's own. Virtual so
// that a test can make any one of them fail, or answer otherwise, and see
// what the path does then; nothing else derives from it.
class Files {
 public:
  virtual ~Files() = default;

  // Creates the file `path`, which must not exist yet, for writing: mode
  // 0644 with the user's umask applied, never through a symlink. For as long
  // as `made` stays open it is marked as in use, so that RemoveIfAbandoned
  // leaves it alone from any process, container or machine. kExists when
  // the name is taken, or was taken from under it.
  virtual Status CreateNew(const std::string& path, File& made);

  // A file in `dir` that has no name until LinkUnnamed gives it one;
  // kUnsupported where the system or the filesystem has no such files.
  virtual Status CreateUnnamed(const std::string& dir, File& made);

  // Lets the maker of `file`, just made by CreateNew, read and write it by
  // its name while it is built, whatever the umask took from mode 0644
  // (0277 leaves 0400): the engine opens a database again by its name. The
  // mode it was made with, to be given back by SetMode before it is
  // published; nullopt when nothing had to change.
  virtual std::optional<std::uint32_t> OpenToItsMaker(const File& file);
  virtual Status SetMode(const File& file, std::uint32_t mode);

  virtual Status WriteAll(const File& file, std::span<const Bytes> pieces);

  // Makes the file's data durable.
  virtual Status Sync(const File& file);

  // Gives the unnamed `file` the name `target` unless something is there
  // (kExists).
  virtual Status LinkUnnamed(const File& file, const std::string& target);

  // Gives `from` the name `to` unless something is at `to` (kExists), and
  // takes the name `from` away; kUnsupported where the filesystem cannot
  // move without replacing.
  virtual Status MoveNoReplace(const std::string& from, const std::string& to);

  // Moves `from` to `to`, replacing what is there: only under
  // LockDirectory, after checking that nothing is at `to`.
  virtual Status MoveReplacing(const std::string& from, const std::string& to);

  // Holds the lock of the directory `dir` until `lock` is closed; waits
  // while another process holds it, for two seconds at most (kBusy).
  virtual Status LockDirectory(const std::string& dir, File& lock);

  // Whether any entry, of any kind, is at `path` (a symlink is not
  // followed). Anything but a plain "not there" counts as there.
  virtual bool EntryExists(const std::string& path);

  virtual std::vector<std::string> ListDirectory(const std::string& dir);

  // Removes the file `name` in `dir` when it is a regular file (on POSIX,
  // of this user) with one link only, on which nobody holds a lock of any
  // kind (CreateNew's mark, the engine's, a flock; on Windows: that nobody
  // has it open), and whose content `ours` accepts; true when it was
  // removed.
  virtual bool RemoveIfAbandoned(const std::string& dir,
                                 const std::string& name,
                                 const ContentCheck& ours);

  // Makes the directory's entries durable.
  virtual Status SyncDirectory(const std::string& dir);

  virtual Status Remove(const std::string& path);
};

// The system's own, which the program uses.
Files& System();

// Reads up to `out.size()` bytes at `offset`: how many it read, 0 at the
// end of the file; nullopt on an error.
std::optional<std::size_t> ReadSome(const File& file, std::uint64_t offset,
                                    std::span<std::uint8_t> out);
// Fills all of `out` from `offset`; false at the end of the file or on an
// error.
bool ReadFully(const File& file, std::uint64_t offset,
               std::span<std::uint8_t> out);

}  // namespace files
}  // namespace platform
