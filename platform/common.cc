// What every system shares, over the per-system calls.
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
  return Library(OpenLibrary(path));
}

void* Library::Symbol(const char* name) const noexcept {
  return loaded() ? FindSymbol(handle_.get(), name) : nullptr;
}

// ---- The engine library file ----

struct EngineFile::State {
  File file;
  std::string path;
  std::uint64_t size = 0;
  bool trusted = false;
  bool sharing_violation = false;
  bool through_link = false;  // reached through a symbolic link (Linux)
};

EngineFile::EngineFile() = default;
EngineFile::EngineFile(EngineFile&& other) noexcept = default;
EngineFile& EngineFile::operator=(EngineFile&& other) noexcept = default;
EngineFile::~EngineFile() = default;

EngineFile::EngineFile(File file, std::string path, std::uint64_t size,
                       bool trusted, bool through_link)
    : state_(
          std::make_unique<State>(State{std::move(file), std::move(path), size,
                                        trusted, false, through_link})) {}

EngineFile EngineFile::SharingViolation() {
  EngineFile none;
  none.state_ = std::make_unique<State>();
  none.state_->sharing_violation = true;
  return none;
}

bool EngineFile::open() const { return state_ && state_->file.valid(); }

bool EngineFile::sharing_violation() const {
  return state_ && state_->sharing_violation;
}

// Everything but open() and sharing_violation() asks for an open, trusted
// file.
bool EngineFile::trusted() const { return open() && state_->trusted; }

const std::string& EngineFile::path() const {
  static const std::string none;
  return state_ ? state_->path : none;
}

std::uint64_t EngineFile::size() const { return trusted() ? state_->size : 0; }

bool EngineFile::Read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  return trusted() && ReadFully(state_->file, offset, out);
}

bool EngineFile::ChangesOnlyItsOwnMemory() const noexcept {
  return trusted() && platform::ChangesOnlyItsOwnMemory(state_->file);
}

std::optional<FileStamp> EngineFile::Stamp(System& system) const {
  if (!trusted()) return std::nullopt;
  return system.StampOf(state_->file);
}

// Attributes only on a file opened by its own name: one reached through a
// symbolic link lies elsewhere, where the run writes nothing.
std::optional<std::string> EngineFile::Attribute(
    const std::string& name) const {
  if (!trusted() || state_->through_link) return std::nullopt;
  return ReadAttribute(state_->file, name);
}

bool EngineFile::SetAttributeAfterSync(
    const std::string& name, const std::function<std::string()>& value,
    const std::function<bool()>& holds, System& system) const {
  // The attribute vouches for the data, so a power cut must not leave it on
  // data that never reached the disk. Emptying it first tells whether the
  // filesystem keeps attributes at all, before a sync for nothing.
  if (!trusted() || state_->through_link ||
      !SetAttribute(state_->file, name, {}) || !system.Sync(state_->file).ok())
    return false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!SetAttribute(state_->file, name, value())) return false;
    if (holds()) return true;
  }
  return false;
}

FileView EngineFile::View() const {
  if (!trusted() || state_->size == 0) return {};
  return MapFile(state_->file, state_->size);
}

Library EngineFile::Load() const noexcept {
  if (!trusted()) return {};
  if (void* loaded = LoadOpenFile(state_->file)) return Library(loaded);
  if (!MayLoadByPath(state_->file, state_->path)) return {};
  return Library::Load(state_->path);
}

// ---- Files ----

bool ReadFully(const File& file, std::uint64_t offset,
               std::span<std::uint8_t> out) {
  // One read may bring fewer bytes than asked: 10 can arrive as 4, then 6. Zero bytes means no
  // more will come, so the result is false with `out` perhaps partly filled. An empty `out`
  // succeeds without reading.
  while (!out.empty()) {
    const std::optional<std::size_t> got = ReadSome(file, offset, out);
    if (!got || *got == 0) return false;
    out = out.subspan(*got);
    offset += *got;
  }
  return true;
}

}  // namespace platform
