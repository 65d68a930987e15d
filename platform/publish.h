// How the program's own files come into being: each is made aside,
// finished, and only then given its name, which is never taken from a file
// that is already there. Whatever a killed run left aside is removed later,
// and nothing else ever is.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace platform {

enum class CreateOutcome { kCreated, kAlreadyThere, kFailed };

// A file being made for `target`, in its directory. It is removed when its
// owner goes, unless it was published.
class PendingFile {
 public:
  // A new empty file under a temporary name of the program's own, which
  // SweepLeftovers leaves alone while this owner lives.
  static std::optional<PendingFile> Named(const std::string& target);
  // A file without a name until it is published, where the system has
  // them; nothing of it can outlive a killed run.
  static std::optional<PendingFile> Unnamed(const std::string& target);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  // The temporary name; empty for an unnamed file.
  const std::string& path() const { return path_; }

  // Writes all of `pieces` and makes them durable. Whoever fills the file
  // by other means (the engine, through path()) makes it durable itself.
  bool Write(std::span<const Bytes> pieces);

  // Gives the finished file the target's name, unless an entry of that
  // name is already there.
  CreateOutcome Publish();

 private:
  PendingFile(files::File file, std::string path, std::string target);
  CreateOutcome MoveUnderLock();

  files::File file_;
  std::string path_;
  std::string target_;
  // The mode it was made with, when its maker needed more while building.
  std::optional<std::uint32_t> mode_;
  bool published_ = false;
};

// Creates `path` holding exactly `pieces`, one after the other, or leaves
// whatever is already there.
CreateOutcome CreateFileOnce(const std::string& path,
                             std::span<const Bytes> pieces);

// Removes the temporary files that runs which are gone left in the
// directory of `beside`.
void SweepLeftovers(const std::string& beside);

// The temporary names: ".k", six random characters and two check
// characters, as long as "kestrel.db", so that a path that can hold the
// database can hold its temporary file too. A fresh one; throws
// ProgramError when the system has no random bytes.
std::string NewLeftoverName();
bool IsLeftoverName(std::string_view name);

}  // namespace platform
