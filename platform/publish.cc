#include "platform/publish.h"

#include <algorithm>
#include <array>

#include "platform/platform.h"

namespace platform {
namespace {

constexpr std::string_view kLeftoverMark = ".k";
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kRandomLength = 6;
constexpr std::size_t kLeftoverLength =
    kLeftoverMark.size() + kRandomLength + 2;

// Two characters that a name of ours carries as a check of the rest, so
// that a name somebody chose is not taken for one of ours by accident.
std::array<char, 2> CheckCharacters(std::string_view stem) {
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (const char c : stem) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 16777619u;
  }
  return {kAlphabet[hash % kAlphabet.size()],
          kAlphabet[(hash / kAlphabet.size()) % kAlphabet.size()]};
}

// Content of a kind that the program makes, cut off anywhere: nothing yet,
// a database, or a library image (ELF, or PE on Windows).
bool IsOurKindOfContent(std::span<const std::uint8_t> head) {
  using namespace std::string_view_literals;
  for (const std::string_view magic : {"SQLite format 3\0"sv,
                                       "\x7f"
                                       "ELF"sv,
                                       "MZ"sv}) {
    const std::span<const std::uint8_t> start =
        head.first(std::min(head.size(), magic.size()));
    if (std::equal(start.begin(), start.end(), magic.begin(),
                   [](std::uint8_t a, char b) {
                     return a == static_cast<std::uint8_t>(b);
                   }))
      return true;
  }
  return false;
}

// The directory part of `path`, separator included; empty for the
// current directory.
std::string DirectoryOf(const std::string& path) {
  return path.substr(0, DirectoryLength(path));
}

std::string LeftoverName(std::span<const std::uint8_t, 6> random) {
  std::string name(kLeftoverMark);
  for (const std::uint8_t byte : random)
    name += kAlphabet[byte % kAlphabet.size()];
  const std::array<char, 2> check = CheckCharacters(name);
  name.append(check.data(), check.size());
  return name;
}

}  // namespace

std::string NewLeftoverName() {
  const Guid random = NewGuid();
  return LeftoverName(std::span(random).first<kRandomLength>());
}

bool IsLeftoverName(std::string_view name) {
  if (name.size() != kLeftoverLength || !name.starts_with(kLeftoverMark))
    return false;
  for (const char c : name.substr(kLeftoverMark.size()))
    if (kAlphabet.find(c) == std::string_view::npos) return false;
  const std::array<char, 2> check =
      CheckCharacters(name.substr(0, kLeftoverLength - 2));
  return name.substr(kLeftoverLength - 2) ==
         std::string_view(check.data(), check.size());
}

PendingFile::PendingFile(files::File file, std::string path, std::string target)
    : file_(std::move(file)),
      path_(std::move(path)),
      target_(std::move(target)) {}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : file_(std::move(other.file_)),
      path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      mode_(other.mode_),
      published_(std::exchange(other.published_, true)) {}

PendingFile::~PendingFile() {
  // Removed while still held, so the name is certainly still ours.
  if (!published_ && file_.valid() && !path_.empty()) files::Remove(path_);
}

std::optional<PendingFile> PendingFile::Named(const std::string& target) {
  const std::string dir = DirectoryOf(target);
  // A name that is taken belongs to someone else: draw another.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path;
    try {
      path = dir + NewLeftoverName();
    } catch (const ProgramError&) {
      return std::nullopt;
    }
    files::Made made = files::Made::kFailed;
    files::File file = files::CreateNew(path, made);
    if (made == files::Made::kMade) {
      PendingFile pending(std::move(file), std::move(path), target);
      pending.mode_ = files::OpenToItsMaker(pending.file_);
      return pending;
    }
    if (made == files::Made::kFailed) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<PendingFile> PendingFile::Unnamed(const std::string& target) {
  files::File file = files::CreateUnnamed(DirectoryOf(target));
  if (!file.valid()) return std::nullopt;
  return PendingFile(std::move(file), std::string(), target);
}

bool PendingFile::Write(std::span<const Bytes> pieces) {
  // The data must be on disk before the name points at it.
  return files::WriteAll(file_, pieces) && files::Sync(file_);
}

CreateOutcome PendingFile::Publish() {
  if (!file_.valid()) return CreateOutcome::kFailed;
  // It appears with the mode it was made with, as a file the engine made
  // there itself would.
  if (mode_ && !files::SetMode(file_, *mode_)) return CreateOutcome::kFailed;
  const files::Moved moved = path_.empty()
                                 ? files::LinkUnnamed(file_, target_)
                                 : files::MoveNoReplace(path_, target_);
  switch (moved) {
    case files::Moved::kMoved:
      published_ = true;
      files::SyncDirectory(DirectoryOf(target_));
      return CreateOutcome::kCreated;
    case files::Moved::kTaken:
      return CreateOutcome::kAlreadyThere;
    case files::Moved::kUnsupported:
      return path_.empty() ? CreateOutcome::kFailed : MoveUnderLock();
    case files::Moved::kFailed:
      break;
  }
  return CreateOutcome::kFailed;
}

// Filesystems that can neither rename without replacing nor link (FAT,
// exFAT): publishers take turns, and each moves its file only while the
// target is still missing, so no run ever replaces another's file.
CreateOutcome PendingFile::MoveUnderLock() {
  const std::string dir = DirectoryOf(target_);
  const files::File lock = files::LockDirectory(dir);
  if (!lock.valid()) return CreateOutcome::kFailed;
  if (files::EntryExists(target_)) return CreateOutcome::kAlreadyThere;
  if (!files::MoveReplacing(path_, target_)) return CreateOutcome::kFailed;
  published_ = true;
  files::SyncDirectory(dir);
  return CreateOutcome::kCreated;
}

CreateOutcome CreateFileOnce(const std::string& path,
                             std::span<const Bytes> pieces) {
  // An unnamed file where the filesystem has them; a named one where it has
  // not, or where the unnamed one cannot be given its name.
  if (std::optional<PendingFile> file = PendingFile::Unnamed(path)) {
    if (!file->Write(pieces)) return CreateOutcome::kFailed;
    const CreateOutcome outcome = file->Publish();
    if (outcome != CreateOutcome::kFailed) return outcome;
  }
  std::optional<PendingFile> file = PendingFile::Named(path);
  if (!file || !file->Write(pieces)) return CreateOutcome::kFailed;
  return file->Publish();
}

void SweepLeftovers(const std::string& beside) {
  const std::string dir = DirectoryOf(beside);
  for (const std::string& name : files::ListDirectory(dir))
    if (IsLeftoverName(name))
      files::RemoveIfAbandoned(dir, name, IsOurKindOfContent);
}

}  // namespace platform
