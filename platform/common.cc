// What every system shares, over the calls each makes its own way.
#include <cstdint>
#include <memory>
#include <utility>

#include "platform/platform.h"

namespace platform {

ProgramError::ProgramError(std::string kind, const std::string& message,
                           const void* address)
    : std::runtime_error(message), kind_(std::move(kind)), address_(address) {}

std::string Status::ToString() const {
  if (ok()) return {};
  std::string text = call_;
  if (!path_.empty()) text += " " + path_;
  if (code_ != 0) return text + ": " + OS().ErrorText(code_);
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
  static const std::string path = OS().ReadExecutablePath();
  return path;
}

std::string ExecutableName() {
  const std::string path = ExecutablePath();
  return path.substr(OS().DirectoryLength(path));
}

namespace {

[[noreturn]] __attribute__((noinline)) void ThrowStdoutError(
    const Status& status) {
  throw ProgramError(
      "I/O error", "write to standard output: " + OS().ErrorText(status.code()),
      __builtin_return_address(0));
}

}  // namespace

void WriteStdout(std::string_view bytes) {
  if (const Status written = OS().WriteStandardOutput(bytes); !written.ok())
    ThrowStdoutError(written);
}

bool RemoveFile(const std::string& path) {
  OS().Remove(path);
  return !OS().EntryExists(path);
}

// ---- Libraries ----

Library Library::Load(const std::string& path) noexcept {
  return Library(OS().OpenLibrary(path));
}

void* Library::Symbol(const char* name) const noexcept {
  return loaded() ? OS().FindSymbol(handle_.get(), name) : nullptr;
}

// ---- The engine library file ----

bool EngineFile::Read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  return open() && trusted_ && ReadFully(file_, offset, out);
}

bool EngineFile::ChangesOnlyItsOwnMemory() const noexcept {
  return open() && trusted_ && OS().ChangesOnlyItsOwnMemory(file_);
}

std::optional<FileStamp> EngineFile::Stamp(System& system) const {
  if (!open() || !trusted_) return std::nullopt;
  return system.StampOf(file_);
}

// Notes only on a file opened by its own name: one reached through a link
// lies elsewhere, where the run writes nothing.
std::optional<std::string> EngineFile::Note(const std::string& name,
                                            System& system) const {
  if (!open() || !trusted_ || through_link_) return std::nullopt;
  return system.ReadNote(file_, name);
}

bool EngineFile::KeepNote(const std::string& name,
                          const std::function<std::string()>& value,
                          System& system) const {
  // The note vouches for the data, so the data is made durable before it
  // is written: a power cut must not leave a note on data it never saw.
  // The empty note first tells whether one can be kept here at all, before
  // a sync for nothing, and vouches for nothing should the run end there.
  return open() && trusted_ && !through_link_ &&
         system.KeepNote(file_, name, {}) && system.Sync(file_).ok() &&
         system.KeepNote(file_, name, value());
}

FileView EngineFile::View(System& system) const {
  if (!open() || !trusted_ || size_ == 0) return {};
  return system.MapFile(file_, size_);
}

Library EngineFile::Load() const noexcept {
  if (!open() || !trusted_) return {};
  if (void* loaded = OS().LoadOpenFile(file_)) return Library(loaded);
  if (!OS().MayLoadByPath(file_, path_)) return {};
  return Library::Load(path_);
}

// ---- Entries of a directory ----

bool DirectoryEntry::Read(std::uint64_t offset,
                          std::span<std::uint8_t> out) const {
  return taken_.valid() && ReadFully(taken_, offset, out, *system_);
}

// ---- Files ----

bool ReadFully(const File& file, std::uint64_t offset,
               std::span<std::uint8_t> out, System& system) {
  while (!out.empty()) {
    const std::optional<std::size_t> got = system.ReadSome(file, offset, out);
    if (!got || *got == 0) return false;
    out = out.subspan(*got);
    offset += *got;
  }
  return true;
}

System& OS() {
  static System system;
  return system;
}

}  // namespace platform
