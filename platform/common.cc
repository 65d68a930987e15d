// What every system shares, over the calls each makes its own way.
#include <cstdint>
#include <memory>
#include <utility>

#include "platform/platform.h"

namespace platform {

std::string Status::ToString() const {
  if (ok()) return {};
  std::string text = call_;
  if (!path_.empty()) text += " " + path_;
  if (code_ != 0) return text + ": " + ErrorText(code_);
  switch (kind_) {
    case Kind::kExists:
      return text + ": it is there";
    case Kind::kNotFound:
      return text + ": it is not there";
    case Kind::kUnsupported:
      return text + ": not supported";
    case Kind::kBusy:
      return text + ": held by another";
    default:
      return text + ": failed";
  }
}

std::string ExecutablePath() {
  // Read once, at start-up (the process module's start step): a path read
  // later can already name a file that replaced the executable, or read
  // "<path> (deleted)". Never before main, where a failure has no way out.
  static const std::string path = ReadExecutablePath();
  return path;
}

std::string ExecutableName() {
  const std::string path = ExecutablePath();
  return path.substr(DirectoryLength(path));
}

bool RemoveFile(System& system, const std::string& path) {
  system.Remove(path);
  return !system.EntryExists(path);
}

// ---- Libraries ----

Library Library::Load(const std::string& path) noexcept {
  // A bare name would make the loader search its own list of places.
  if (DirectoryLength(path) != 0) return Library(OpenLibrary(path));
  std::string exact(CurrentDirectoryPrefix());
  exact += path;
  return Library(OpenLibrary(exact));
}

void* Library::Symbol(const char* name) const noexcept {
  return loaded() ? FindSymbol(handle_.get(), name) : nullptr;
}

// ---- The engine library file ----

bool EngineFile::Read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  return open() && trusted_ && ReadFully(file_, offset, out);
}

bool EngineFile::ChangesOnlyItsOwnMemory() const noexcept {
  return open() && trusted_ && platform::ChangesOnlyItsOwnMemory(file_);
}

std::optional<FileStamp> EngineFile::Stamp(System& system) const {
  if (!open() || !trusted_) return std::nullopt;
  return system.StampOf(file_);
}

// Attributes only on a file opened by its own name: one reached through a
// link lies elsewhere, where the run writes nothing.
std::optional<std::string> EngineFile::Attribute(
    const std::string& name) const {
  if (!open() || !trusted_ || through_link_) return std::nullopt;
  return ReadAttribute(file_, name);
}

bool EngineFile::SetAttributeAfterSync(
    const std::string& name, const std::function<std::string()>& value,
    System& system) const {
  // The attribute vouches for the data, so a power cut must not leave it on
  // data that never reached the disk. Emptying it first tells whether the
  // filesystem keeps attributes at all, before a sync for nothing.
  return open() && trusted_ && !through_link_ &&
         SetAttribute(file_, name, {}) && system.Sync(file_).ok() &&
         SetAttribute(file_, name, value());
}

FileView EngineFile::View() const {
  if (!open() || !trusted_ || size_ == 0) return {};
  return MapFile(file_, size_);
}

Library EngineFile::Load() const noexcept {
  if (!open() || !trusted_) return {};
  if (void* loaded = LoadOpenFile(file_)) return Library(loaded);
  if (!MayLoadByPath(file_, path_)) return {};
  return Library::Load(path_);
}

// ---- Entries of a directory ----

bool DirectoryEntry::Read(std::uint64_t offset,
                          std::span<std::uint8_t> out) const {
  return taken_.valid() && ReadFully(taken_, offset, out);
}

// ---- Files ----

bool ReadFully(const File& file, std::uint64_t offset,
               std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::optional<std::size_t> got = ReadSome(file, offset, out);
    if (!got || *got == 0) return false;
    out = out.subspan(*got);
    offset += *got;
  }
  return true;
}

}  // namespace platform
