#include "lite/Publish.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "platform/platform.h"

namespace publish {

using platform::Bytes;
using platform::File;
using platform::Reader;
using platform::Status;

namespace {

// Whatever the umask, the owner of a file the program makes may read it: a
// stamp that nobody can read back would be lost for good.
constexpr std::uint32_t kOwnerRead = 0400;

constexpr std::string_view kTemporaryMark = ".k";
// Lower case only: names must stay apart where letter case does not count.
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
// 36^8 names, about 2^41: too many for anybody to plant them all.
constexpr std::size_t kRandomLength = 8;
constexpr std::size_t kCheckLength = 6;
constexpr std::size_t kTemporaryLength =
    kTemporaryMark.size() + kRandomLength + kCheckLength;

// The check characters that a name of ours carries after its random part:
// 36^6 values, so that a name somebody chose is taken for one of ours once
// in 2^31.
std::string CheckCharacters(std::string_view stem) {
  std::uint64_t hash = 14695981039346656037u;  // FNV-1a, 64 bits
  for (const char c : stem) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 1099511628211u;
  }
  std::string check;
  for (std::size_t i = 0; i < kCheckLength; ++i) {
    check += kAlphabet[hash % kAlphabet.size()];
    hash /= kAlphabet.size();
  }
  return check;
}

// The directory part of `path`, separator included; empty for the
// current directory.
std::string DirectoryOf(const std::string& path) {
  return path.substr(0, platform::DirectoryLength(path));
}

std::string TemporaryName(std::span<const std::uint8_t, kRandomLength> random) {
  std::string name(kTemporaryMark);
  for (const std::uint8_t byte : random)
    name += kAlphabet[byte % kAlphabet.size()];
  return name + CheckCharacters(name);
}

bool AllZeros(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](std::uint8_t b) { return b == 0; });
}

std::uint32_t BigEndian(std::span<const std::uint8_t> bytes) {
  std::uint32_t value = 0;
  for (const std::uint8_t b : bytes) value = (value << 8) | b;
  return value;
}

// The engine writes a new database a whole page at a time, header page
// first: a file of whole pages whose first page holds the header the
// engine writes, and no more pages than a new one has.
bool IsNewDatabase(const OwnContent& own, std::uint64_t size,
                   const Reader& read) {
  std::array<std::uint8_t, 100> header{};
  if (size < header.size() || size > own.largest_database || !read(0, header))
    return false;
  using namespace std::string_view_literals;
  constexpr std::string_view kMagic = "SQLite format 3\0"sv;
  if (!std::equal(kMagic.begin(), kMagic.end(), header.begin(),
                  [](char a, std::uint8_t b) {
                    return static_cast<std::uint8_t>(a) == b;
                  }))
    return false;
  std::uint32_t page_size = BigEndian(std::span(header).subspan(16, 2));
  if (page_size == 1) page_size = 65536;
  const bool power_of_two = (page_size & (page_size - 1)) == 0;
  const std::uint32_t pages = BigEndian(std::span(header).subspan(28, 4));
  // Format versions 1 or 2, no reserved bytes, the fixed payload fractions.
  return page_size >= 512 && page_size <= 65536 && power_of_two &&
         size % page_size == 0 && pages >= 1 &&
         std::uint64_t{pages} * page_size <= own.largest_database &&
         (header[18] == 1 || header[18] == 2) &&
         (header[19] == 1 || header[19] == 2) && header[20] == 0 &&
         header[21] == 64 && header[22] == 32 && header[23] == 32;
}

// The blocks in which a disk keeps a file: after a power cut, one whose
// data never reached the disk reads as zeros.
constexpr std::size_t kBlock = 4096;

// A new database whose first page never reached the disk, though later
// ones did: whole blocks, no more than a new database has, the first all
// zeros and every other either zeros or a page as the engine starts one
// (the kind of a table or index page in its first byte).
bool IsDatabaseWithoutItsHeader(const OwnContent& own, std::uint64_t size,
                                const Reader& read) {
  if (size == 0 || size % kBlock != 0 || size > own.largest_database)
    return false;
  std::array<std::uint8_t, kBlock> block{};
  for (std::uint64_t at = 0; at < size; at += kBlock) {
    if (!read(at, block)) return false;
    if (AllZeros(block)) continue;
    if (at == 0) return false;
    const std::uint8_t kind = block[0];
    if (kind != 2 && kind != 5 && kind != 10 && kind != 13) return false;
  }
  return true;
}

// Compares in blocks as the disk keeps them.
bool IsImageOrZeros(const OwnContent& own, std::uint64_t size,
                    const Reader& read) {
  if (size > std::max<std::uint64_t>(own.image.size(), own.largest_database))
    return false;
  std::vector<std::uint8_t> block(kBlock);
  for (std::uint64_t at = 0; at < size; at += kBlock) {
    const std::span<std::uint8_t> got =
        std::span(block).first(std::min<std::uint64_t>(kBlock, size - at));
    if (!read(at, got)) return false;
    if (!AllZeros(got) && !SameAsImage(own, at, got)) return false;
  }
  return true;
}

}  // namespace

std::string NewTemporaryName(platform::System& system) {
  const platform::Guid random = system.NewGuid();
  return TemporaryName(std::span(random).first<kRandomLength>());
}

bool IsTemporaryName(std::string_view name) {
  if (name.size() != kTemporaryLength || !name.starts_with(kTemporaryMark))
    return false;
  for (const char c : name.substr(kTemporaryMark.size()))
    if (kAlphabet.find(c) == std::string_view::npos) return false;
  const std::size_t stem = kTemporaryMark.size() + kRandomLength;
  return name.substr(stem) == CheckCharacters(name.substr(0, stem));
}

bool SameAsImage(const OwnContent& own, std::uint64_t offset, Bytes bytes) {
  const Bytes image = own.image;
  if (offset > image.size() || bytes.size() > image.size() - offset)
    return false;
  const auto same = [&](std::uint64_t from, std::uint64_t to) {
    from = std::clamp(from, offset, offset + bytes.size());
    to = std::clamp(to, from, offset + bytes.size());
    return std::memcmp(bytes.data() + (from - offset), image.data() + from,
                       to - from) == 0;
  };
  // Before the stamp and after it.
  const std::uint64_t stamp_end = own.stamp_at + own.stamp_size;
  return same(offset, own.stamp_at) && same(stamp_end, offset + bytes.size());
}

bool IsOwnContent(const OwnContent& own, std::uint64_t size,
                  const Reader& read) {
  return IsImageOrZeros(own, size, read) || IsNewDatabase(own, size, read) ||
         IsDatabaseWithoutItsHeader(own, size, read);
}

AsideFile::AsideFile(platform::System& disk, File file, std::string target)
    : disk_(&disk), file_(std::move(file)), target_(std::move(target)) {}

AsideFile::AsideFile(AsideFile&& other) noexcept
    : disk_(other.disk_),
      file_(std::move(other.file_)),
      entry_(std::move(other.entry_)),
      path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      mode_(other.mode_),
      published_(std::exchange(other.published_, true)) {}

AsideFile::~AsideFile() {
  if (published_ || !entry_) return;
  try {
    // Closed first: a filesystem in user space (FUSE) keeps a file removed
    // while open under a hidden name, which a power cut would leave.
    file_.Close();
    entry_->Remove();
  } catch (const std::bad_alloc&) {
  }
}

std::optional<AsideFile> AsideFile::MakeNamed(const std::string& dir,
                                              const std::string& target,
                                              Create create,
                                              platform::System& disk) {
  // A name that is taken belongs to someone else: draw another.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name;
    try {
      name = NewTemporaryName(disk);
    } catch (const runtime::ProgramError&) {
      return std::nullopt;
    }
    File file;
    const Status made = (disk.*create)(dir + name, file);
    if (made.ok()) {
      // Held from now on: removed through this directory, whatever its path
      // comes to name.
      const std::optional<platform::FileStamp> stamp = disk.StampOf(file);
      platform::DirectoryEntry entry = disk.LookAt(dir, name);
      // Where the open file cannot tell which it is, the regular file just
      // made under a name nobody else can choose is taken to be it.
      if (stamp ? entry.Is(*stamp)
                : entry.facts().kind == platform::EntryFacts::Kind::kFile) {
        AsideFile aside(disk, std::move(file), target);
        aside.entry_.emplace(std::move(entry));
        aside.path_ = dir + name;
        return aside;
      }
      // Not seen where it was made (the look failed, or the directory was
      // moved meanwhile): given up, and removed only should a second look
      // find it there.
      file.Close();
      if (const platform::DirectoryEntry again = disk.LookAt(dir, name);
          stamp && again.Is(*stamp))
        again.Remove();
      return std::nullopt;
    }
    if (made.kind() != Status::Kind::kExists) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<AsideFile> AsideFile::Named(const std::string& target,
                                          platform::System& disk) {
  std::optional<AsideFile> aside = MakeNamed(
      DirectoryOf(target), target, &platform::System::CreateNew, disk);
  if (aside) aside->KeepReadable();
  return aside;
}

std::optional<AsideFile> AsideFile::Unnamed(const std::string& target,
                                            platform::System& disk) {
  File file;
  if (!disk.CreateUnnamed(DirectoryOf(target), file).ok()) return std::nullopt;
  AsideFile aside(disk, std::move(file), target);
  aside.KeepReadable();
  return aside;
}

std::optional<AsideFile> AsideFile::Private(const std::string& dir,
                                            platform::System& disk) {
  std::optional<AsideFile> aside =
      MakeNamed(dir, std::string(), &platform::System::CreatePrivate, disk);
  // The engine opens it by its name, whatever the umask took.
  if (aside) disk.GrantOwnerReadWrite(aside->file_);
  return aside;
}

platform::DirectoryEntry AsideFile::Beside(std::string_view suffix) const {
  return entry_->Beside(suffix);
}

void AsideFile::KeepReadable() {
  mode_ = disk_->GrantOwnerReadWrite(file_);
  if (mode_) *mode_ |= kOwnerRead;
}

bool AsideFile::Write(std::span<const Bytes> pieces) {
  // The data must be on disk before the name points at it.
  return disk_->WriteAll(file_, pieces).ok() && disk_->Sync(file_).ok();
}

bool AsideFile::Sync() { return file_.valid() && disk_->Sync(file_).ok(); }

CreateOutcome AsideFile::Publish() {
  if (!file_.valid()) return CreateOutcome::kFailed;
  // It appears with the mode it was made with, as a file the engine made
  // there itself would.
  if (mode_ && !disk_->SetMode(file_, *mode_).ok())
    return CreateOutcome::kFailed;
  const Status moved = Move();
  const bool taken = moved.kind() == Status::Kind::kExists;
  if (moved.ok()) published_ = true;
  if (!moved.ok() && !taken) return CreateOutcome::kFailed;
  // Whoever gave the name, this run goes on to read and report what it
  // names: only once the name is durable.
  if (!disk_->SyncDirectory(DirectoryOf(target_)).ok())
    return CreateOutcome::kFailed;
  return taken ? CreateOutcome::kAlreadyThere : CreateOutcome::kCreated;
}

Status AsideFile::Move() {
  // An unnamed file that cannot be linked fails: the caller makes a named
  // one instead.
  if (path_.empty()) return disk_->LinkUnnamed(file_, target_);
  const Status moved = disk_->MoveNoReplace(path_, target_);
  return moved.kind() == Status::Kind::kUnsupported ? MoveUnderLock() : moved;
}

// Filesystems that can neither rename without replacing nor link (FAT,
// exFAT): publishers take turns, and each moves its file only while the
// target is still missing, so no run ever replaces another's file.
Status AsideFile::MoveUnderLock() {
  File lock;
  if (Status locked = disk_->LockDirectory(DirectoryOf(target_), lock);
      !locked.ok())
    return locked;
  if (disk_->EntryExists(target_))
    return Status(Status::Kind::kExists, "look at", target_, 0);
  // A replacing move that fails never means that another run gave the name
  // (it fails so on a directory, say): that is for EntryExists to tell.
  Status moved = disk_->MoveReplacing(path_, target_);
  if (moved.kind() != Status::Kind::kExists) return moved;
  return Status(Status::Kind::kFailed, moved.call(), moved.path(),
                moved.code());
}

CreateOutcome CreateFileOnce(const std::string& path,
                             std::span<const Bytes> pieces,
                             platform::System& disk) {
  // An unnamed file where the filesystem has them; a named one where it has
  // not, or where the unnamed one cannot be given its name.
  if (std::optional<AsideFile> file = AsideFile::Unnamed(path, disk)) {
    if (!file->Write(pieces)) return CreateOutcome::kFailed;
    const CreateOutcome outcome = file->Publish();
    if (outcome != CreateOutcome::kFailed) return outcome;
  }
  std::optional<AsideFile> file = AsideFile::Named(path, disk);
  if (!file || !file->Write(pieces)) return CreateOutcome::kFailed;
  return file->Publish();
}

bool IsOneLinkOfOurs(const platform::EntryFacts& facts) {
  return facts.kind == platform::EntryFacts::Kind::kFile && facts.this_users &&
         facts.links == 1;
}

bool RemoveIfAbandoned(const std::string& dir, const std::string& name,
                       const ContentCheck& ours, platform::System& disk) {
  platform::DirectoryEntry entry = disk.LookAt(dir, name);
  // A trial child's working directory, left by a run killed in the moment
  // it was there: removed only while empty.
  if (entry.facts().kind == platform::EntryFacts::Kind::kDirectory)
    return entry.facts().this_users && entry.Remove();
  // Its maker holds an advisory lock on it for as long as it lives, and
  // anybody who uses it as a database holds the engine's locks.
  if (!IsOneLinkOfOurs(entry.facts()) || !entry.OpenLocked()) return false;
  const auto read = [&entry](std::uint64_t offset,
                             std::span<std::uint8_t> out) {
    return entry.Read(offset, out);
  };
  if (!ours(entry.facts().size, read)) return false;
  // What happened while it was read decides nothing: the name must still
  // lead to the file that was judged, and no other name to it.
  const std::optional<platform::EntryFacts> now = entry.LookAgain();
  return now && IsOneLinkOfOurs(*now) && entry.Remove();
}

void SweepLeftovers(const std::string& beside, OwnContent (*own)(),
                    platform::System& disk) {
  const std::string dir = DirectoryOf(beside);
  const std::vector<std::string> names = disk.ListDirectory(dir);
  if (std::none_of(names.begin(), names.end(), IsTemporaryName)) return;
  const OwnContent content = own();
  const ContentCheck ours = [&content](std::uint64_t size, const Reader& read) {
    return IsOwnContent(content, size, read);
  };
  for (const std::string& name : names)
    if (IsTemporaryName(name)) RemoveIfAbandoned(dir, name, ours, disk);
}

}  // namespace publish
