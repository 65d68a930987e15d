// How the installation's files come into being: each is made aside,
// finished, and only then given its name, which is never taken from a file
// that is already there. Whatever a killed run left aside is removed
// later, and nothing else ever is. It may call platform/ and nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace publish {

// Whether a file was made by this call, was there already, or could not be
// made.
enum class CreateOutcome { kCreated, kAlreadyThere, kFailed };

// A file made aside, in the directory of its target, and removed when its
// owner goes unless it was published, only while its name still leads to
// the file made: on Linux through a file descriptor of the directory it was
// made in, held since; on Windows by its path, which the open file keeps
// from being moved.
class AsideFile {
 public:
  // A new empty file under a temporary name of the program's own, which
  // SweepLeftovers leaves alone while this owner lives; nullopt when none
  // can be made.
  static std::optional<AsideFile> Named(const std::string& target,
                                        platform::System& disk);
  // A new file without a name until it is published (O_TMPFILE), where the
  // system has such files (nullopt elsewhere); nothing of it can outlive a
  // killed run.
  static std::optional<AsideFile> Unnamed(const std::string& target,
                                          platform::System& disk);
  // A new empty file in `dir` under a temporary name, readable and writable
  // by its maker alone, for the run's own use: it is never published.
  static std::optional<AsideFile> Private(const std::string& dir,
                                          platform::System& disk);

  // Takes over `other`'s file, which `other` then no longer removes.
  AsideFile(AsideFile&& other) noexcept;
  AsideFile& operator=(AsideFile&&) = delete;
  AsideFile(const AsideFile&) = delete;
  AsideFile& operator=(const AsideFile&) = delete;
  // Removes the file unless it was published; should not even the report
  // of a failure fit in memory, it is left for a later run's sweep.
  ~AsideFile();

  // The temporary name, with its directory; empty for an unnamed file.
  const std::string& path() const { return path_; }
  // The entry under the temporary name with `suffix` appended (what the
  // engine made beside it), looked at in the same directory; for a named
  // file only.
  platform::DirectoryEntry Beside(std::string_view suffix) const;

  // Writes all of `pieces` and makes them durable.
  bool Write(std::span<const platform::Bytes> pieces);
  // Makes durable what was written into the file by other means (the
  // engine, through path()).
  bool Sync();

  // Gives the finished file the target's name, unless an entry of that
  // name is already there (kAlreadyThere), and makes the name durable.
  // kFailed when it cannot be published, and also when the directory could
  // not be synced after this file or another got the name.
  CreateOutcome Publish();

 private:
  using Create = platform::Status (platform::System::*)(const std::string&,
                                                        platform::File&);
  AsideFile(platform::System& disk, platform::File file, std::string target);
  // Makes a file under a fresh temporary name in `dir` by `create`, and
  // looks at it there.
  static std::optional<AsideFile> MakeNamed(const std::string& dir,
                                            const std::string& target,
                                            Create create,
                                            platform::System& disk);
  // Gives the owner read and write while it is built, and settles the mode
  // bits it is published with: the umask's, but readable by its owner.
  void KeepReadable();
  // Gives the file the target's name without replacing anything: links an
  // unnamed file, moves a named one, under the directory's lock
  // (MoveUnderLock) where the filesystem cannot move without replacing.
  platform::Status Move();
  // The move where the filesystem can neither rename without replacing nor
  // link (FAT, exFAT): publishers take turns, and each moves its file only
  // while the target is still missing (kExists otherwise).
  platform::Status MoveUnderLock();

  platform::System* disk_;
  platform::File file_;
  // Where it was made; none for an unnamed file, which has nothing to
  // remove.
  std::optional<platform::DirectoryEntry> entry_;
  std::string path_;
  std::string target_;
  // The mode bits it was made with, when its maker needed more while
  // building.
  std::optional<std::uint32_t> mode_;
  bool published_ = false;
};

// Creates `path` holding exactly `pieces`, one after the other, or leaves
// whatever is already there. kCreated and kAlreadyThere both mean that the
// name is durable: the directory was synced after this run or another gave
// it. kFailed also when that sync failed.
CreateOutcome CreateFileOnce(const std::string& path,
                             std::span<const platform::Bytes> pieces,
                             platform::System& disk);

// What the program writes into a file aside, for telling what a killed run
// left from anybody else's file.
struct OwnContent {
  platform::Bytes image;     // the carried engine image
  std::size_t stamp_at = 0;  // where in it the stamp goes
  std::size_t stamp_size = 0;
  // A new database reaches this size before it is published: the engine's
  // header page, the meta table and its key index, one page each.
  std::uint64_t largest_database = std::uint64_t{3} * 4096;
};

// Whether `bytes`, found at `offset` of a file, are the carried image's
// bytes there; the stamp may hold anything. False for bytes past the
// image's end. The one compare of a file with the carried engine.
bool SameAsImage(const OwnContent& own, std::uint64_t offset,
                 platform::Bytes bytes);

// Whether a file of `size` bytes, read through `read`, holds only what
// `own` says the program writes aside: a prefix of the image (the stamp
// may hold anything), or a database no larger than a new one gets, in
// either of which whole blocks that never reached the disk read as zeros;
// or zeros.
bool IsOwnContent(const OwnContent& own, std::uint64_t size,
                  const platform::Reader& read);

// Whether an entry is a regular file of this user with one link: the only
// kind that the program removes, or opens to judge, without knowing it made
// it. Opening a FIFO would let its waiting writer go on, a device could do
// anything, and a file with another name may be in use by that name.
bool IsOneLinkOfOurs(const platform::EntryFacts& facts);

// Whether a file, given its size and a reader of its bytes, holds only what
// the program writes aside.
using ContentCheck =
    std::function<bool(std::uint64_t size, const platform::Reader& read)>;

// Removes the file `name` in `dir` when it is abandoned, and tells whether
// it did: a regular file of this user with one link only, that nobody
// holds (no advisory lock; DirectoryEntry::OpenLocked), whose content `ours`
// accepts, and whose name still leads to it, with no other name, once that is
// known; or an empty directory of this user.
bool RemoveIfAbandoned(const std::string& dir, const std::string& name,
                       const ContentCheck& ours, platform::System& disk);

// Removes the temporary files that runs which are gone left in the
// directory of `beside`: each only when its name, its single link, its
// size and its content say it is one, and nobody holds a lock on it.
// `own` is called only when a name of ours is there, which nearly no run
// finds.
void SweepLeftovers(const std::string& beside, OwnContent (*own)(),
                    platform::System& disk);

// A fresh temporary name: ".k", eight random characters and six check
// characters. Throws ProgramError when the system has no random bytes.
std::string NewTemporaryName(platform::System& system);
// Whether `name` has the form of a temporary name; the check characters
// (31 bits) let a name somebody chose pass by accident once in two
// billion.
bool IsTemporaryName(std::string_view name);

}  // namespace publish
