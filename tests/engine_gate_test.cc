// Which engine files are loaded: the engine this build carries at once,
// any other file only after a trial load in a child process has gone well.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <span>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lite/EngineGate.h"
#include "lite/Publish.h"
#include "lite/Trust.h"
#include "lite/ULite.h"
#include "resources/resources.h"
#include "tests/campaign.h"
#include "tests/process_posix.h"
#include "tests/support.h"

namespace {

using namespace testing_support;

std::string AnotherBuild() { return AnotherBuildOfTheEngine(); }

bool HoldsCarriedEngine(const std::string& bytes) {
  TempDir dir;
  WriteFile(dir / "db.dll", bytes);
  return ULite::HoldsCarriedEngine(
      ULite::OpenEngineFile(dir / "db.dll", testing_support::Real()));
}

// Where the named section of the ELF file `bytes` lies: offset and size.
std::pair<std::size_t, std::size_t> Section(const std::string& bytes,
                                            const std::string& name) {
  ElfW(Ehdr) header;
  std::memcpy(&header, bytes.data(), sizeof header);
  const auto section = [&](std::size_t i) {
    ElfW(Shdr) s;
    std::memcpy(&s, bytes.data() + header.e_shoff + i * header.e_shentsize,
                sizeof s);
    return s;
  };
  const ElfW(Shdr) names = section(header.e_shstrndx);
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const ElfW(Shdr) s = section(i);
    if (bytes.c_str() + names.sh_offset + s.sh_name == name)
      return {s.sh_offset, s.sh_size};
  }
  return {0, 0};
}

// The offset in the file of the exported function `name` of the carried
// engine, found through the dynamic symbol table.
std::size_t CodeOf(const std::string& engine, const char* name) {
  ElfW(Ehdr) header;
  std::memcpy(&header, engine.data(), sizeof header);
  const auto [symbols, symbols_size] = Section(engine, ".dynsym");
  const auto [names, names_size] = Section(engine, ".dynstr");
  const auto [text, text_size] = Section(engine, ".text");
  ElfW(Shdr) text_header{};
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    std::memcpy(&text_header,
                engine.data() + header.e_shoff + i * header.e_shentsize,
                sizeof text_header);
    if (text_header.sh_offset == text && text_header.sh_size == text_size)
      break;
  }
  for (std::size_t at = 0; at + sizeof(ElfW(Sym)) <= symbols_size;
       at += sizeof(ElfW(Sym))) {
    ElfW(Sym) symbol;
    std::memcpy(&symbol, engine.data() + symbols + at, sizeof symbol);
    if (engine.c_str() + names + symbol.st_name != std::string(name)) continue;
    return symbol.st_value - text_header.sh_addr + text_header.sh_offset;
  }
  ADD_FAILURE() << "no " << name << " in the engine";
  return 0;
}

// The carried engine with `ud2` written at the start of `name`.
std::string WithTrapAt(std::string engine, const char* name) {
  const std::size_t at = CodeOf(engine, name);
  engine[at] = '\x0f';
  engine[at + 1] = '\x0b';
  return engine;
}

// The carried engine with one byte changed inside the code of `name`.
std::string WithCodeByteChanged(std::string engine, const char* name) {
  engine[CodeOf(engine, name) + 9] ^= 0x5a;
  return engine;
}

// Every byte but the stamp's counts, wherever the loader reads or does not
// read it: damage to code that a run never reaches until it does, or to
// data that relocation rewrites, crashes a run as surely as damage to the
// headers.
TEST(EngineGate, OnlyTheCarriedEngineIsHeldWhateverItsStamp) {
  const std::string engine = StampedEngine();
  const std::size_t stamp = engine.size() - ULite::kStampDistance;
  std::vector<std::pair<std::string, std::size_t>> bytes = {
      {"first", 0},
      {"last", engine.size() - 1},
      {"before the stamp", stamp - 1},
      {"after the stamp", stamp + 16},
      {"the middle of the file", engine.size() / 2}};
  for (const char* name : {".text", ".data", ".rodata", ".eh_frame_hdr"}) {
    const auto [offset, size] = Section(engine, name);
    if (size == 0) continue;  // an engine built without it
    bytes.emplace_back(std::string(name) + ", first", offset);
    bytes.emplace_back(std::string(name) + ", middle", offset + size / 2);
  }
  ASSERT_GE(bytes.size(), 9u) << "the engine has no .text or .data";
  for (const auto& [what, at] : bytes) {
    std::string changed = engine;
    changed[at] ^= 0x01;
    EXPECT_FALSE(HoldsCarriedEngine(changed)) << what << ", byte " << at;
  }
  EXPECT_TRUE(HoldsCarriedEngine(engine));
  EXPECT_TRUE(HoldsCarriedEngine(EngineImage()));  // stamped with zeros
  EXPECT_FALSE(HoldsCarriedEngine(engine.substr(0, engine.size() - 1)));
  EXPECT_FALSE(HoldsCarriedEngine(engine + '\0'));
  EXPECT_FALSE(HoldsCarriedEngine(ReadFile(KESTREL_ENGINE_FILE)));
  EXPECT_FALSE(HoldsCarriedEngine(AnotherBuild()));
  EXPECT_FALSE(HoldsCarriedEngine(""));
}

// The owner of db.dll may cut it short while it is compared: the compare
// then fails, as for any other file, where a read of the mapping past the
// new end would end the run with SIGBUS.
TEST(EngineGate, AFileCutShortDuringTheCompareIsNotHeld) {
  TempDir dir;
  WriteFile(dir / "db.dll", StampedEngine());
  const platform::EngineFile file =
      ULite::OpenEngineFile(dir / "db.dll", testing_support::Real());
  ASSERT_TRUE(ULite::HoldsCarriedEngine(file));
  // Opened, its size taken; then shortened by its owner.
  ASSERT_EQ(::truncate((dir / "db.dll").c_str(), 4096), 0);
  EXPECT_FALSE(ULite::HoldsCarriedEngine(file));
}

TEST(EngineGate, AFileThatIsNotTrustedIsNeverHeld) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give files away";
  TempDir dir;
  WriteFile(dir / "db.dll", StampedEngine());
  ASSERT_EQ(::chown((dir / "db.dll").c_str(), 65534, 65534), 0);
  EXPECT_FALSE(ULite::HoldsCarriedEngine(
      ULite::OpenEngineFile(dir / "db.dll", testing_support::Real())));
}

// Plants `library` as the installation's db.dll (none when empty).
void Plant(const Installation& at, const std::string& library) {
  if (!library.empty()) WriteFile(at.library(), library);
}

std::vector<std::string> Names(const Installation& at) {
  return ListDir(at.dir.path());
}

// Runs kestrel under strace; `forked` tells whether it started a process.
RunResult RunTraced(const Installation& at, bool* forked) {
  TempDir traces;
  const std::string log = traces / "trace";
  RunResult run = RunKestrel(
      kStrace, {.args = {"-f", "-qq", "-e", "trace=fork,vfork,clone,clone3",
                         "-o", log, at.exe()}});
  *forked = ReadFile(log).find("clone") != std::string::npos ||
            ReadFile(log).find("fork") != std::string::npos;
  return run;
}

// LeakSanitizer cannot run under ptrace.
bool CanTrace() {
#ifdef __SANITIZE_ADDRESS__
  return false;
#endif
  return StraceWorks();
}

std::string MetaUid(const std::string& db) {
  const Rows rows = Query(db, "SELECT value FROM meta WHERE rowid='uuid'");
  return rows.size() == 1 ? rows[0][0] : "<no uuid row>";
}

TEST(EngineGate, TheCarriedEngineLoadsAtOnceAnyOtherAfterATrial) {
  if (!CanTrace()) GTEST_SKIP() << "strace cannot trace here";
  const std::string system_library = ReadFile(KESTREL_ENGINE_FILE);
  const struct Case {
    const char* what;
    std::string library;  // empty: the first run writes it
    bool tried;
  } cases[] = {
      {"the engine a first run writes", "", false},
      {"the carried engine with a stamp of its own", StampedEngine(), false},
      {"another build of the engine", AnotherBuild(), true},
      {"the engine's library file as the system has it", system_library, true},
  };
  for (const Case& c : cases) {
    const Installation at;
    Plant(at, c.library);
    if (c.library.empty()) {
      ASSERT_EQ(RunKestrel(at.exe()).status, 0);
    }
    const std::string uid = testing_support::ReadUID(at.library());
    // A second run when the first wrote the engine: the one that matters.
    if (c.library.empty()) ::unlink(at.database().c_str());
    bool forked = false;
    const RunResult run = RunTraced(at, &forked);
    EXPECT_EQ(run.status, 0) << c.what;
    EXPECT_EQ(run.out, Report(uid)) << c.what;
    EXPECT_EQ(run.err, "") << c.what;
    EXPECT_EQ(forked, c.tried) << c.what;
    // It was loaded: the database is made, and keeps the file's UID.
    ASSERT_TRUE(Exists(at.database())) << c.what;
    EXPECT_EQ(MetaUid(at.database()), uid) << c.what;
  }
}

// A umask that takes its owner's search right from the trial's working
// directory still lets the trial run there: the engine passes, is loaded,
// and makes the database. Root searches any directory, so the run is an
// ordinary user's.
TEST(Trial, RunsWhateverTheUmask) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  const Installation at;
  Plant(at, AnotherBuild());  // root's, so trusted by the user
  ASSERT_EQ(::chmod(at.dir.path().c_str(), 01777), 0);
  for (const int mask : {0077, 0177, 0277}) {
    ::unlink(at.database().c_str());
    const RunResult run = RunKestrel(
        at.exe(), {.args = {}, .as_nobody = true, .file_mode_mask = mask});
    EXPECT_EQ(run.status, 0) << std::oct << mask;
    EXPECT_EQ(run.out, Report(testing_support::ReadUID(at.library())))
        << std::oct << mask;
    EXPECT_TRUE(Exists(at.database())) << std::oct << mask;
    EXPECT_EQ(at.Strays(), std::vector<std::string>{}) << std::oct << mask;
  }
}

// What an engine left beside a trial's database counts against it, and
// goes only when it is a file of this user's with no other name, or an
// empty directory; a link, another's name for a file, or another user's
// entry stays.
TEST(Trial, RemovesBesideItsDatabaseOnlyWhatNobodyElseCanMiss) {
  const struct Case {
    const char* what;
    std::function<void(const std::string& there, const std::string& keep)>
        make;  // `keep`: a file of the user's elsewhere in the directory
    bool there;
    bool removed;
  } cases[] = {
      {"nothing", [](const std::string&, const std::string&) {}, false, false},
      {"a file of its own",
       [](const std::string& there, const std::string&) {
         WriteFile(there, "journal");
       },
       true, true},
      {"an empty directory",
       [](const std::string& there, const std::string&) {
         MakeDirectory(there);
       },
       true, true},
      {"a directory with something in it",
       [](const std::string& there, const std::string&) {
         MakeDirectory(there);
         WriteFile(there + "/inside", "");
       },
       true, false},
      {"another name for the user's file",
       [](const std::string& there, const std::string& keep) {
         ASSERT_EQ(::link(keep.c_str(), there.c_str()), 0);
       },
       true, false},
      {"a symbolic link to the user's file",
       [](const std::string& there, const std::string& keep) {
         ASSERT_EQ(::symlink(keep.c_str(), there.c_str()), 0);
       },
       true, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string keep = dir / "keep.txt";
    WriteFile(keep, "the user's own");
    const std::optional<publish::AsideFile> database =
        publish::AsideFile::Private(dir.path() + "/", testing_support::Real());
    ASSERT_TRUE(database) << c.what;
    const std::string there = database->path() + "-journal";
    c.make(there, keep);
    EXPECT_EQ(ULite::RemoveBeside(*database, "-journal"), c.there) << c.what;
    EXPECT_EQ(!Exists(there), c.removed || !c.there) << c.what;
    EXPECT_EQ(ReadFile(keep), "the user's own") << c.what;
  }
}

// Another user's entry beside a trial's database stays too.
TEST(Trial, LeavesAnotherUsersFileBesideItsDatabase) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give files away";
  TempDir dir;
  const std::optional<publish::AsideFile> database =
      publish::AsideFile::Private(dir.path() + "/", testing_support::Real());
  ASSERT_TRUE(database);
  const std::string there = database->path() + "-journal";
  WriteFile(there, "theirs");
  ASSERT_EQ(::chown(there.c_str(), 65534, 65534), 0);
  EXPECT_TRUE(ULite::RemoveBeside(*database, "-journal"));
  EXPECT_EQ(ReadFile(there), "theirs");
}

// Whether the file system under `dir` keeps notes (extended attributes in
// the user's namespace) for this user.
bool KeepsExtendedAttributes(const TempDir& dir) {
  WriteFile(dir / "probe", "");
  return ::setxattr((dir / "probe").c_str(), "user.probe", "", 0, 0) == 0;
}

// Sets the file's last write to `from_now` away from now.
void WrittenAt(const std::string& path, std::chrono::seconds from_now) {
  namespace fs = std::filesystem;
  fs::last_write_time(path, fs::file_time_type::clock::now() + from_now);
}

// Waits long enough that a file changed just now counts as left alone
// when a trial of it begins.
void LetAlone() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

// Writes the note of a verdict on the file at `path` as a run would, its
// inode off by `other_inode`, dated `ahead` of now.
void ForgeNote(const std::string& path, std::uint64_t other_inode,
               std::chrono::nanoseconds ahead) {
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  const auto ns = [](const timespec& time) {
    return std::to_string(std::int64_t{time.tv_sec} * 1'000'000'000 +
                          time.tv_nsec);
  };
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::string note =
      "passed 1 " + std::to_string(info.st_dev) + " " +
      std::to_string(info.st_ino + other_inode) + " " +
      std::to_string(info.st_size) + " " + ns(info.st_mtim) + " " +
      std::to_string(std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec +
                     ahead.count());
  const std::string name = "user." + std::string(ULite::kVerdictAttribute);
  ASSERT_EQ(::setxattr(path.c_str(), name.c_str(), note.data(), note.size(), 0),
            0);
}

// A file that passed its trial is not tried again while nothing of it
// changes, and a copy is another file; the verdict never outlasts the
// file's trust.
TEST(Trial, IsNotRepeatedForAFileThatPassedWhileNothingOfItChanges) {
  if (!CanTrace()) GTEST_SKIP() << "strace cannot trace here";
  const Installation at;
  if (!KeepsExtendedAttributes(at.dir))
    GTEST_SKIP() << "this file system keeps no extended attributes";
  Plant(at, AnotherBuild());
  const std::string library = at.library();
  const std::string uid = testing_support::ReadUID(library);
  const std::string note = "user." + std::string(ULite::kVerdictAttribute);
  const Installation copied;
  const auto nothing = [] {};
  const struct Step {
    const char* what;
    std::function<void()> before;  // what changes before the run
    const Installation* run;
    bool tried;
    bool trusted = true;  // loaded, and its UID read
  } steps[] = {
      {"the first run", [&] { LetAlone(); }, &at, true},
      {"the next run", nothing, &at, false},
      {"after its last write was put an hour back",
       [&] {
         WrittenAt(library, -std::chrono::hours(1));
         LetAlone();
       },
       &at, true},
      {"the next run, its last write an hour back", nothing, &at, false},
      {"after the same bytes were written over it, its times kept",
       [&] {
         const std::string copy = "cp --preserve=timestamps '" + library +
                                  "' '" + copied.library() + "' && cp -p '" +
                                  copied.library() + "' '" + library + "'";
         ASSERT_EQ(std::system(copy.c_str()), 0);
         ::unlink(copied.library().c_str());
       },
       &at, true},
      {"after its note was changed",
       [&] {
         ASSERT_EQ(::setxattr(library.c_str(), note.c_str(), "passed", 6, 0),
                   0);
         LetAlone();
       },
       &at, true},
      {"the next run, its note its own again", nothing, &at, false},
      {"after a note of this time for another file",
       [&] { ForgeNote(library, 1, std::chrono::nanoseconds(0)); }, &at, true},
      {"after a note dated an hour ahead",
       [&] { ForgeNote(library, 0, std::chrono::hours(1)); }, &at, true},
      {"while others may write it",
       [&] { ASSERT_EQ(::chmod(library.c_str(), 0666), 0); }, &at, false,
       false},
      {"once only its owner may write it again",
       [&] {
         ASSERT_EQ(::chmod(library.c_str(), 0644), 0);
         LetAlone();
       },
       &at, true},
      {"while its last write is ahead of the clock",
       [&] { WrittenAt(library, std::chrono::hours(1)); }, &at, true},
      {"the next run, its last write still ahead", nothing, &at, true},
      {"a copy with its note and times",
       [&] {
         const std::string copy =
             "cp --preserve=all '" + library + "' '" + copied.library() + "'";
         ASSERT_EQ(std::system(copy.c_str()), 0);
       },
       &copied, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.before();
    ::unlink(step.run->database().c_str());
    bool forked = false;
    const RunResult run = RunTraced(*step.run, &forked);
    EXPECT_EQ(run.status, 0) << step.what;
    EXPECT_EQ(run.out, Report(step.trusted ? uid : std::string(40, '0')))
        << step.what;
    EXPECT_EQ(forked, step.tried) << step.what;
    EXPECT_EQ(Exists(step.run->database()), step.trusted) << step.what;
  }
}

// The real system, but with its clock stopped at `now`, and the stamps of
// files it tells one nanosecond later in their last write from the
// `changing_from`th call on.
class ShiftedStamps : public platform::System {
 public:
  std::int64_t FileClock() override { return now; }
  std::optional<platform::FileStamp> StampOf(
      const platform::File& file) override {
    std::optional<platform::FileStamp> stamp = System::StampOf(file);
    if (stamp && ++calls >= changing_from) stamp->written += 1;
    return stamp;
  }
  std::int64_t now = 0;
  int changing_from = 1'000'000;
  int calls = 0;
};

// Whether a verdict is kept depends on how long before its trial the file
// last changed, and on its not changing during the trial.
TEST(Trial, KeepsAVerdictOnlyOnAFileLeftAloneBeforeAndDuringItsTrial) {
  const struct Case {
    const char* what;
    std::int64_t ahead;  // of the clock, past the file's last change
    int changing_from;
    bool kept;
    std::chrono::seconds written = {};  // its last write, from now
  } cases[] = {
      {"changed a tenth of a second before", 100'000'000, 1'000'000, true},
      {"changed just under that before", 99'999'999, 1'000'000, false},
      {"changed during its trial", 3'600'000'000'000, 2, false},
      {"left alone for an hour", 3'600'000'000'000, 1'000'000, true},
      {"written an hour ago, changed just now", 1'000'000, 1'000'000, false,
       -std::chrono::hours(1)},
      {"its last write ahead of the clock", 3'600'000'000'000, 1'000'000, false,
       std::chrono::hours(2)},
  };
  const std::string note = "user." + std::string(ULite::kVerdictAttribute);
  for (const Case& c : cases) {
    TempDir dir;
    if (!KeepsExtendedAttributes(dir))
      GTEST_SKIP() << "this file system keeps no extended attributes";
    WriteFile(dir / "db.dll", AnotherBuild());
    if (c.written.count() != 0) WrittenAt(dir / "db.dll", c.written);
    struct stat written {};
    ASSERT_EQ(::stat((dir / "db.dll").c_str(), &written), 0);
    ShiftedStamps system;
    // As if the trial began that long after the file's last change.
    system.now = std::int64_t{written.st_ctim.tv_sec} * 1'000'000'000 +
                 written.st_ctim.tv_nsec + c.ahead;
    system.changing_from = c.changing_from;
    const platform::EngineFile file =
        ULite::OpenEngineFile(dir / "db.dll", testing_support::Real());
    EXPECT_TRUE(ULite::PassesTrial(file, system)) << c.what;
    EXPECT_EQ(
        ::getxattr((dir / "db.dll").c_str(), note.c_str(), nullptr, 0) > 0,
        c.kept)
        << c.what;
  }
}

// The real clock, but the trial as if it began a second after the file's
// last change, and the time of its verdict read as if the run was then held
// up 50 ms before it wrote it.
class HeldUpBeforeTheVerdict : public platform::System {
 public:
  std::int64_t FileClock() override {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t real =
        std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
    switch (++calls) {
      case 1:
        return real + 1'000'000'000;
      case 2:
        return real - 50'000'000;
      default:
        return real;
    }
  }
  int calls = 0;
};

// A verdict whose time lies too far before its writing cannot hold: it is
// written again, so that the next run need not try the file.
TEST(Trial, KeepsAVerdictThatHoldsWhenHeldUpBeforeWritingIt) {
  TempDir dir;
  if (!KeepsExtendedAttributes(dir))
    GTEST_SKIP() << "this file system keeps no extended attributes";
  WriteFile(dir / "db.dll", AnotherBuild());
  const platform::EngineFile file =
      ULite::OpenEngineFile(dir / "db.dll", testing_support::Real());
  HeldUpBeforeTheVerdict system;
  ASSERT_TRUE(ULite::PassesTrial(file, system));
  EXPECT_GT(system.calls, 2) << "the verdict was written once only";
  bool tried_again = false;
  EXPECT_TRUE(ULite::PassesTrial(file, testing_support::Real(),
                                 [&] { tried_again = true; }));
  EXPECT_FALSE(tried_again);
}

// The real system, with its clock an hour past the last change of `path`
// (a verdict on it may be kept), its syncs seen, or failed.
class SyncsSeen : public platform::System {
 public:
  explicit SyncsSeen(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0)
      now = std::int64_t{info.st_ctim.tv_sec} * 1'000'000'000 +
            info.st_ctim.tv_nsec + 3'600'000'000'000;
  }
  std::int64_t FileClock() override { return now; }
  platform::Status Sync(const platform::File& file) override {
    events.emplace_back("sync");
    noted_at_sync =
        platform::ReadAttribute(file, std::string(ULite::kVerdictAttribute));
    if (fail)
      return platform::Status(platform::Status::Kind::kFailed, "sync", "", EIO);
    return System::Sync(file);
  }
  std::int64_t now = 0;
  bool fail = false;
  std::vector<std::string> events;
  std::optional<std::string> noted_at_sync;
};

std::optional<std::string> AttributeOn(const std::string& path) {
  const std::string name = "user." + std::string(ULite::kVerdictAttribute);
  char value[256];
  const ssize_t length =
      ::getxattr(path.c_str(), name.c_str(), value, sizeof value);
  if (length < 0) return std::nullopt;
  return std::string(value, static_cast<std::size_t>(length));
}

// A note vouches for the file's data: it is written only once that data is
// durable, and what it says is made after the sync (a time in it is read
// then). Until then the file's note says nothing, so that no note from
// before holds for data that may not be on the disk. One that does not hold
// once written is made and written again, but the file not synced again.
TEST(EngineFiles, SetAnAttributeOnlyOnceTheirDataIsDurable) {
  const struct Case {
    const char* what;
    bool fail;        // the sync fails
    bool other_name;  // the file has another name elsewhere too
    std::vector<std::string> events;
    std::optional<std::string> note;  // what the file's note is at the end
    int holds_from = 1;               // the write from which it holds
    bool set = true;                  // SetAttributeAfterSync's answer
  } cases[] = {
      {"synced", false, false, {"sync", "value"}, "made after the sync"},
      {"its sync failing", true, false, {"sync"}, ""},
      {"another name of a file elsewhere", false, true, {}, "from before"},
      {"held up before its first write",
       false,
       false,
       {"sync", "value", "value"},
       "made after the sync",
       2},
      {"never holding",
       false,
       false,
       {"sync", "value", "value", "value"},
       "made after the sync",
       100,
       false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    TempDir elsewhere;
    if (!KeepsExtendedAttributes(dir))
      GTEST_SKIP() << "this file system keeps no extended attributes";
    const std::string path = dir / "db.dll";
    WriteFile(path, AnotherBuild());
    if (c.other_name) {
      ASSERT_EQ(::link(path.c_str(), (elsewhere / "engine").c_str()), 0);
    }
    const std::string name = "user." + std::string(ULite::kVerdictAttribute);
    ASSERT_EQ(::setxattr(path.c_str(), name.c_str(), "from before", 11, 0), 0);
    SyncsSeen system(path);
    system.fail = c.fail;
    const platform::EngineFile file =
        ULite::OpenEngineFile(path, testing_support::Real());
    EXPECT_EQ(
        file.SetAttributeAfterSync(
            std::string(ULite::kVerdictAttribute),
            [&] {
              system.events.emplace_back("value");
              return std::string("made after the sync");
            },
            [&, writes = 0]() mutable { return ++writes >= c.holds_from; },
            system),
        c.note == "made after the sync" && c.set)
        << c.what;
    EXPECT_EQ(system.events, c.events) << c.what;
    if (!c.events.empty()) {
      EXPECT_EQ(system.noted_at_sync, "") << c.what;
    }
    EXPECT_EQ(AttributeOn(path), c.note) << c.what;
  }
}

// A run keeps its verdict so: synced once, not at all when the sync fails.
TEST(Trial, KeepsAVerdictOnlyOnceTheFileIsSynced) {
  for (const bool fail : {false, true}) {
    TempDir dir;
    if (!KeepsExtendedAttributes(dir))
      GTEST_SKIP() << "this file system keeps no extended attributes";
    WriteFile(dir / "db.dll", AnotherBuild());
    SyncsSeen system(dir / "db.dll");
    system.fail = fail;
    const platform::EngineFile file =
        ULite::OpenEngineFile(dir / "db.dll", testing_support::Real());
    EXPECT_TRUE(ULite::PassesTrial(file, system)) << fail;
    EXPECT_EQ(system.events, std::vector<std::string>{"sync"}) << fail;
    EXPECT_EQ(system.noted_at_sync, "") << fail;
    EXPECT_EQ(AttributeOn(dir / "db.dll").value_or("").starts_with("passed "),
              !fail)
        << fail;
  }
}

// What a link leads to lies elsewhere, where a run writes nothing: a
// db.dll that is a link, or another name of a file elsewhere, keeps no
// verdict, and is tried on every run; what it leads to keeps its notes and
// its time of last change.
TEST(Trial, KeepsNoVerdictOnWhatALinkLeadsTo) {
  if (!CanTrace()) GTEST_SKIP() << "strace cannot trace here";
  const struct Case {
    const char* what;
    bool beside;  // the file lies in the installation directory
    int (*link)(const char* target, const char* name);
  } cases[] = {
      {"a symbolic link to a file elsewhere", false, ::symlink},
      {"a symbolic link to a file beside it", true, ::symlink},
      {"another name of a file elsewhere", false, ::link},
  };
  const std::string note = "user." + std::string(ULite::kVerdictAttribute);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Installation at;
    const TempDir elsewhere;
    if (!KeepsExtendedAttributes(elsewhere) || !KeepsExtendedAttributes(at.dir))
      GTEST_SKIP() << "this file system keeps no extended attributes";
    const std::string target =
        c.beside ? at.dir / "engine.so" : elsewhere / "engine.so";
    WriteFile(target, AnotherBuild());
    ASSERT_EQ(c.link(target.c_str(), at.library().c_str()), 0);
    LetAlone();
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    for (int run = 0; run < 2; ++run) {
      bool forked = false;
      const RunResult result = RunTraced(at, &forked);
      EXPECT_EQ(result.status, 0) << "run " << run;
      EXPECT_EQ(result.out, Report(testing_support::ReadUID(target)))
          << "run " << run;
      EXPECT_TRUE(forked) << "run " << run;
      EXPECT_TRUE(Exists(at.database())) << "run " << run;
    }
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    EXPECT_EQ(::getxattr(target.c_str(), note.c_str(), nullptr, 0), -1);
  }
}

// A file that fails its trial is tried on every run: nothing is kept of it.
TEST(Trial, KeepsNoVerdictOnAFileThatFails) {
  if (!CanTrace()) GTEST_SKIP() << "strace cannot trace here";
  const Installation at;
  if (!KeepsExtendedAttributes(at.dir))
    GTEST_SKIP() << "this file system keeps no extended attributes";
  Plant(at, ReadFile(KESTREL_FIXTURE_CRASH));
  LetAlone();
  const std::string note = "user." + std::string(ULite::kVerdictAttribute);
  for (int run = 0; run < 2; ++run) {
    bool forked = false;
    EXPECT_EQ(RunTraced(at, &forked).status, 0);
    EXPECT_TRUE(forked) << "run " << run;
    EXPECT_EQ(::getxattr(at.library().c_str(), note.c_str(), nullptr, 0), -1);
    EXPECT_FALSE(Exists(at.database()));
  }
}

// `engine` with its region that the loader makes read-only after relocation
// (PT_GNU_RELRO) changed by `change`, given where its loaded memory ends.
std::string WithReadOnlyRegion(
    const std::string& original,
    const std::function<void(ElfW(Phdr) &, std::uint64_t end)>& change) {
  std::string engine = original;
  ElfW(Ehdr) header{};
  std::memcpy(&header, engine.data(), sizeof header);
  const auto segment_at = [&](int i) {
    return engine.data() + header.e_phoff + i * sizeof(ElfW(Phdr));
  };
  std::uint64_t end = 0;
  for (int i = 0; i < header.e_phnum; ++i) {
    ElfW(Phdr) segment{};
    std::memcpy(&segment, segment_at(i), sizeof segment);
    if (segment.p_type == PT_LOAD)
      end = std::max<std::uint64_t>(end, segment.p_vaddr + segment.p_memsz);
  }
  for (int i = 0; i < header.e_phnum; ++i) {
    ElfW(Phdr) segment{};
    std::memcpy(&segment, segment_at(i), sizeof segment);
    if (segment.p_type != PT_GNU_RELRO) continue;
    change(segment, end);
    std::memcpy(segment_at(i), &segment, sizeof segment);
    return engine;
  }
  throw std::runtime_error("the engine has no read-only region");
}

// Past the engine's own memory, where the loader would change the rights of
// whatever lies beside it by chance.
std::string WithReadOnlyRegionOutside(const std::string& engine) {
  return WithReadOnlyRegion(engine, [](ElfW(Phdr) & relro, std::uint64_t end) {
    relro.p_vaddr = relro.p_paddr = end + 0x1000;
  });
}

TEST(EngineGate, ATrialFirstChecksThatTheLoaderChangesOnlyTheEngine) {
  const struct {
    const char* what;
    std::string bytes;
    bool sound;
  } cases[] = {
      {"the carried engine", StampedEngine(), true},
      {"another build", AnotherBuild(), true},
      {"its read-only region moved past its memory",
       WithReadOnlyRegionOutside(AnotherBuild()), false},
      {"its read-only region reaching past its memory",
       WithReadOnlyRegion(AnotherBuild(),
                          [](ElfW(Phdr) & relro, std::uint64_t end) {
                            relro.p_memsz = end - relro.p_vaddr + 1;
                          }),
       false},
      {"cut short in its program headers", AnotherBuild().substr(0, 200),
       false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir / "db.dll", c.bytes);
    EXPECT_EQ(ULite::OpenEngineFile(dir / "db.dll", testing_support::Real())
                  .ChangesOnlyItsOwnMemory(),
              c.sound)
        << c.what;
  }
}

TEST(EngineGate, FilesThatFailTheirTrialAreNeverLoaded) {
  const struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"a library that crashes when loaded", ReadFile(KESTREL_FIXTURE_CRASH)},
      {"a library that never returns from loading",
       ReadFile(KESTREL_FIXTURE_HANG)},
      {"a library that warns on standard error",
       ReadFile(KESTREL_FIXTURE_WARN)},
      {"a library that ends the process loading it",
       ReadFile(KESTREL_FIXTURE_EXIT)},
      {"a working engine that warns on standard error when loaded",
       ReadFile(KESTREL_FIXTURE_CHATTY)},
      {"an engine that has the loader make memory not its own read-only",
       WithReadOnlyRegionOutside(AnotherBuild())},
      {"a working engine that leaves a directory beside its database",
       ReadFile(KESTREL_FIXTURE_LITTER)},
      {"an engine that loses a row while every statement succeeds",
       ReadFile(KESTREL_FIXTURE_LOSES_A_ROW)},
      {"an engine that stores a schema it was not given",
       ReadFile(KESTREL_FIXTURE_STRAY_SCHEMA)},
      {"the carried engine with a trap at the start of sqlite3_open",
       WithTrapAt(StampedEngine(), "sqlite3_open")},
      {"the carried engine with a byte changed inside sqlite3_exec",
       WithCodeByteChanged(StampedEngine(), "sqlite3_exec")},
  };
  for (const Case& c : cases) {
    const Installation at;
    Plant(at, c.bytes);
    const RunResult run = RunKestrel(at.exe());
    // Not loaded: no database. The UID still comes from the file.
    EXPECT_EQ(run.status, 0) << c.what;
    EXPECT_EQ(run.out, Report(testing_support::ReadUID(at.library())))
        << c.what;
    EXPECT_EQ(run.err, "") << c.what;
    EXPECT_EQ(Names(at), (std::vector<std::string>{"db.dll", "kestrel"}))
        << c.what;
    EXPECT_EQ(ReadFile(at.library()), c.bytes) << c.what;
  }
}

// What a trial child writes reaches nobody, not even through the run's
// terminal.
TEST(Trial, NothingReachesTheRunsTerminal) {
  const Installation at;
  Plant(at, ReadFile(KESTREL_FIXTURE_TTY));
  std::string shown;
  const RunResult run = RunKestrel(at.exe(), {.args = {}, .terminal = &shown});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, Report(testing_support::ReadUID(at.library())));
  EXPECT_EQ(shown, "");
  EXPECT_EQ(Names(at), (std::vector<std::string>{"db.dll", "kestrel"}));
}

TEST(EngineGate, ALibraryThatIsNoEngineIsTriedAndNeverLoaded) {
  const Installation at;
  Plant(at, ReadFile(KESTREL_FIXTURE_PLAIN));
  TempDir marks;
  const std::string mark = marks / "loaded";
  ::setenv("KESTREL_PLANTED_MARK", mark.c_str(), 1);
  const RunResult run = RunKestrel(at.exe());
  ::unsetenv("KESTREL_PLANTED_MARK");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, Report(testing_support::ReadUID(at.library())));
  EXPECT_EQ(run.err, "");
  // Loaded once, in the trial, which fails for want of the engine's entry
  // points: the run itself never runs its code.
  EXPECT_EQ(ReadFile(mark), "+");
  EXPECT_EQ(Names(at), (std::vector<std::string>{"db.dll", "kestrel"}));
}

// Sets the environment variable `name` for as long as it lives (unsets it
// for a nullopt value), then gives back what was there.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::optional<std::string>& value)
      : name_(name) {
    if (const char* was = std::getenv(name)) was_ = was;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedVariable() {
    if (was_)
      ::setenv(name_, was_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> was_;
};

// The process ids that fixtures noted in `list`.
std::vector<pid_t> Noted(const std::string& list) {
  std::vector<pid_t> pids;
  if (!Exists(list)) return pids;
  std::istringstream lines(ReadFile(list));
  for (int pid = 0; lines >> pid;) pids.push_back(pid);
  return pids;
}

// The fields of /proc/PID/stat after the process's name, from its state
// on; nullopt when /proc does not say.
std::optional<std::string> StatFields(pid_t pid) {
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  if (!Exists(stat)) return std::nullopt;
  const std::string fields = ReadFile(stat);
  const std::size_t state = fields.rfind(") ");
  if (state == std::string::npos) return std::nullopt;
  return fields.substr(state + 2);
}

// Whether the process has ended: not there, or a zombie that nobody reaped
// yet.
bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const std::optional<std::string> fields = StatFields(pid);
  return fields && fields->starts_with("Z");
}

// Waits until `done` holds, `tenths` tenths of a second at most.
bool Eventually(const std::function<bool()>& done, int tenths = 600) {
  for (int waited = 0; waited < tenths * 10; ++waited) {
    if (done()) return true;
    ::usleep(10000);
  }
  return done();
}

TEST(Trial, NothingThatTheLibraryStartsOutlivesIt) {
  const struct Case {
    const char* what;
    const char* library;
    std::size_t processes;  // that the library starts in one trial
  } cases[] = {
      {"a process whose parent is gone", KESTREL_FIXTURE_DAEMON, 1},
      {"three generations, each the parent of the next", KESTREL_FIXTURE_CHAIN,
       3},
  };
  for (const Case& c : cases) {
    const Installation at;
    Plant(at, ReadFile(c.library));
    TempDir notes;
    const ScopedVariable noting("KESTREL_FIXTURE_PIDS", notes / "pids");
    const RunResult run = RunKestrel(at.exe());
    EXPECT_EQ(run.status, 0) << c.what;
    EXPECT_EQ(run.out, Report(testing_support::ReadUID(at.library())))
        << c.what;
    EXPECT_EQ(run.err, "") << c.what;
    const std::vector<pid_t> started = Noted(notes / "pids");
    EXPECT_EQ(started.size(), c.processes)
        << c.what << ": the library ran in one trial";
    // Gone when the run ends, though each left the trial's session and
    // group.
    for (const pid_t pid : started) {
      EXPECT_TRUE(Gone(pid)) << c.what << ": process " << pid;
      if (!Gone(pid)) ::kill(pid, SIGKILL);
    }
    EXPECT_EQ(at.Strays(), std::vector<std::string>{}) << c.what;
  }
}

// Without /proc the run cannot find what a trial left behind to end it: a
// library that leaves a process then fails, though it works as an engine,
// and one that leaves nothing still passes.
TEST(Trial, FailsWhereWhatItLeftCannotBeFound) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers' runtime cannot start without /proc";
#endif
  const struct Case {
    const char* what;
    std::string library;
    bool loads;
    std::size_t processes;  // that the library starts, wherever it runs
  } cases[] = {
      {"another build of the engine", AnotherBuild(), true, 0},
      {"a working engine that leaves a process behind",
       ReadFile(KESTREL_FIXTURE_LINGER), false, 1},
  };
  for (const Case& c : cases) {
    const Installation at;
    Plant(at, c.library);
    TempDir notes;
    const ScopedVariable noting("KESTREL_FIXTURE_PIDS", notes / "pids");
    const RunResult run =
        RunKestrel(at.exe(), {.args = {}, .without_proc = true});
    const std::vector<pid_t> started = Noted(notes / "pids");
    for (const pid_t pid : started) ::kill(pid, SIGKILL);  // nothing else can
    if (run.status == kNoNamespace) GTEST_SKIP() << kNoNamespaceReason;
    EXPECT_EQ(run.status, 0) << c.what;
    EXPECT_EQ(run.out, Report(testing_support::ReadUID(at.library())))
        << c.what;
    EXPECT_EQ(run.err, "") << c.what;
    EXPECT_EQ(Exists(at.database()), c.loads) << c.what;
    // In the trial alone: the run itself never ran it.
    EXPECT_EQ(started.size(), c.processes) << c.what;
    EXPECT_EQ(at.Strays(), std::vector<std::string>{}) << c.what;
  }
}

// A library that says more than the pass line has failed: the run reads no
// further, or one that writes without end would fill its memory for as
// long as the trial's time lasts.
TEST(Trial, ReadsNoMoreThanThePassLine) {
  const Installation at;
  Plant(at, ReadFile(KESTREL_FIXTURE_FLOOD));
  TempDir notes;
  const ScopedVariable noting("KESTREL_FIXTURE_PIDS", notes / "pids");
  const RunResult run = RunKestrel(at.exe());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, Report(testing_support::ReadUID(at.library())));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(Names(at), (std::vector<std::string>{"db.dll", "kestrel"}));
  // Noted as it began and never as it finished: ended while it waited for
  // a reader, all but a pipe's worth of what it had to say unread.
  EXPECT_EQ(Noted(notes / "pids").size(), 1u);
}

// A trial needs nothing but the installation directory: whatever the
// temporary directory is, the same files are tried on disk, and nothing is
// written there.
TEST(Trial, TriesOnDiskBesideTheEngineWhateverTheTemporaryDirectory) {
  TempDir elsewhere;
  MakeDirectory(elsewhere / "empty");
  WriteFile(elsewhere / "file", "not a directory");
  const struct Where {
    const char* what;
    std::optional<std::string> tmpdir;
  } places[] = {
      {"TMPDIR unset", std::nullopt},
      {"TMPDIR missing", elsewhere / "missing"},
      {"TMPDIR naming a file", elsewhere / "file"},
      {"TMPDIR an empty directory", elsewhere / "empty"},
  };
  const struct Engine {
    const char* what;
    std::string library;
    bool loads;
  } engines[] = {
      {"another build of the engine", AnotherBuild(), true},
      {"an engine that fails only on disk", ReadFile(KESTREL_FIXTURE_DISK),
       false},
  };
  for (const Where& where : places) {
    for (const Engine& engine : engines) {
      const std::string what = std::string(where.what) + ", " + engine.what;
      const Installation at;
      Plant(at, engine.library);
      // Through env(1): the tests' own files need a temporary directory.
      const RunResult run = RunKestrel(
          "/usr/bin/env",
          {.args = where.tmpdir
                       ? std::vector<std::string>{"TMPDIR=" + *where.tmpdir,
                                                  at.exe()}
                       : std::vector<std::string>{"-u", "TMPDIR", at.exe()}});
      EXPECT_EQ(run.status, 0) << what;
      EXPECT_EQ(run.out, Report(testing_support::ReadUID(at.library())))
          << what;
      EXPECT_EQ(run.err, "") << what;
      EXPECT_EQ(Exists(at.database()), engine.loads) << what;
      EXPECT_EQ(at.Strays(), std::vector<std::string>{}) << what;
      EXPECT_EQ(ListDir(elsewhere / "empty"), std::vector<std::string>{})
          << what;
    }
  }
}

// Where the trial cannot make its database, it fails: the file is not
// loaded, its UID is still read, and nothing is made.
TEST(Trial, FailsWhereItsDatabaseCannotBeMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  const Installation at;
  Plant(at, AnotherBuild());
  ASSERT_EQ(::chmod(at.dir.path().c_str(), 0755), 0);
  const RunResult run = RunKestrel(at.exe(), {.args = {}, .as_nobody = true});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, Report(testing_support::ReadUID(at.library())));
  EXPECT_NE(run.out, Report(kZeros));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(Names(at), (std::vector<std::string>{"db.dll", "kestrel"}));
}

// Starts a run of `at`'s kestrel that the test goes on beside, its
// standard output led to the file `out`; its pid, or -1.
pid_t StartKestrel(const Installation& at, const std::string& out) {
  const pid_t run = ::fork();
  if (run == 0) {
    // A session of its own: a stopped run in the tests' process group would
    // be sent SIGHUP should that group become orphaned meanwhile (the shell
    // that started ctest ending, say), and die of it.
    ::setsid();
    const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, STDOUT_FILENO);
    ::execl(at.exe().c_str(), at.exe().c_str(), nullptr);
    ::_exit(127);
  }
  return run;
}

TEST(Trial, WhatAKilledTrialLeftGoesWithTheNextRun) {
  const Installation at;
  Plant(at, ReadFile(KESTREL_FIXTURE_HANG));
  TempDir notes;
  const ScopedVariable noting("KESTREL_FIXTURE_PIDS", notes / "pids");
  const pid_t run = StartKestrel(at, "/dev/null");
  ASSERT_GE(run, 0);
  // Killed while its trial hangs, its database made.
  const bool trying =
      Eventually([&] { return !Noted(notes / "pids").empty(); });
  ::kill(run, SIGKILL);
  int status = 0;
  ::waitpid(run, &status, 0);
  ASSERT_TRUE(trying) << "the trial never started";
  const pid_t trial = Noted(notes / "pids").front();
  // Gone with the run, well before the trial's own time would end it.
  EXPECT_TRUE(Eventually([&] { return Gone(trial); }, 15))
      << "the trial outlived its run";
  EXPECT_EQ(at.Strays().size(), 1u) << "the trial's database";

  const RunResult next = RunKestrel(at.exe());
  EXPECT_EQ(next.status, 0);
  EXPECT_EQ(next.out, Report(testing_support::ReadUID(at.library())));
  EXPECT_EQ(at.Strays(), std::vector<std::string>{});
  for (const pid_t pid : Noted(notes / "pids")) EXPECT_TRUE(Gone(pid)) << pid;
}

// A trial whose run is gone before the trial could tie itself to the
// run's end runs nothing: it finds that its parent has changed, and ends.
TEST(Trial, RunsNothingOnceItsRunIsGone) {
  if (!CanTrace()) GTEST_SKIP() << "strace cannot trace here";
  const Installation at;
  Plant(at, ReadFile(KESTREL_FIXTURE_HANG));
  TempDir notes;
  const ScopedVariable noting("KESTREL_FIXTURE_PIDS", notes / "pids");
  TempDir traces;
  const std::string trace = traces / "trace";
  // Every process's first prctl waits a second: in the trial, the one that
  // ties it to the run's end. The run is killed as soon as it has started
  // the trial. strace ends only once every process it traced has.
  RunKestrel(kStrace, {.args = {"-f", "-qq", "-o", trace, "-e",
                                "inject=prctl:delay_enter=1000000:when=1", "-e",
                                "inject=pidfd_open:signal=SIGKILL", at.exe()}});
  const std::string traced = ReadFile(trace);
  ASSERT_NE(traced.find("PR_SET_PDEATHSIG"), std::string::npos) << traced;
  ASSERT_NE(traced.find("+++ killed by SIGKILL +++"), std::string::npos)
      << traced;
  EXPECT_EQ(Noted(notes / "pids"), std::vector<pid_t>{})
      << "the trial loaded the library";
  EXPECT_NE(traced.find("exit_group(1)"), std::string::npos) << traced;
}

// How a process that has ended and that nobody reaped yet ended, as
// waitpid would tell it; nullopt when /proc does not say.
std::optional<int> WaitStatusOf(pid_t pid) {
  const std::optional<std::string> fields = StatFields(pid);
  if (!fields) return std::nullopt;
  // From the state, the third field, to the exit code, the 52nd.
  std::istringstream rest(*fields);
  std::string field;
  for (int number = 3; rest >> field; ++number)
    if (number == 52) return std::stoi(field);
  return std::nullopt;
}

// A run that is stopped while it waits (by job control, by a debugger)
// ends no trial: the trial ends itself, by its alarm, and the run, once it
// goes on, finds it failed.
TEST(Trial, EndsItselfWhileTheRunIsStopped) {
  const Installation at;
  Plant(at, ReadFile(KESTREL_FIXTURE_HANG));
  TempDir notes;
  const ScopedVariable noting("KESTREL_FIXTURE_PIDS", notes / "pids");
  const std::string out = notes / "out";
  const pid_t run = StartKestrel(at, out);
  ASSERT_GE(run, 0);
  const bool trying =
      Eventually([&] { return !Noted(notes / "pids").empty(); });
  ::kill(run, SIGSTOP);
  const std::vector<pid_t> trial = Noted(notes / "pids");
  // Its stopped parent cannot reap it: how it ended stays to be read.
  const bool ended = trying && Eventually([&] { return Gone(trial.front()); });
  const std::optional<int> how =
      ended ? WaitStatusOf(trial.front()) : std::nullopt;
  ::kill(run, SIGCONT);
  int status = 0;
  ::waitpid(run, &status, 0);
  ASSERT_TRUE(trying) << "the trial never started";
  EXPECT_TRUE(ended) << "the trial outlived its time";
  ASSERT_TRUE(how.has_value());
  EXPECT_TRUE(WIFSIGNALED(*how) && WTERMSIG(*how) == SIGALRM) << *how;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ReadFile(out), Report(testing_support::ReadUID(at.library())));
  EXPECT_EQ(Names(at), (std::vector<std::string>{"db.dll", "kestrel"}));
}

// A child whose output is closed, so that its pipe reports a hang-up, is
// still waited for without spinning: the run sleeps until it ends (on a CPU
// that both share, a spinning run would keep the child from ending).
TEST(Trial, WaitsForAChildWithoutSpinningOnItsClosedOutput) {
  if (!CanTrace()) GTEST_SKIP() << "strace cannot trace here";
  const Installation at;
  Plant(at, ReadFile(KESTREL_FIXTURE_MUTE));
  TempDir traces;
  const std::string log = traces / "trace";
  const RunResult run = RunKestrel(
      kStrace, {.args = {"-qq", "-e", "trace=poll", "-o", log, at.exe()}});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, Report(testing_support::ReadUID(at.library())));
  // The guard of the standard descriptors, then the wait: a few at most,
  // where a spin makes thousands in the child's 0.3 s.
  const std::string trace = ReadFile(log);
  const auto polls = std::count(trace.begin(), trace.end(), '\n');
  EXPECT_LE(polls, 6) << trace.substr(0, 2000);
  EXPECT_GE(polls, 2) << trace;
}

TEST(Trial, SyncsNothing) {
  if (!CanTrace()) GTEST_SKIP() << "strace cannot trace here";
  const Installation at;
  Plant(at, AnotherBuild());
  // Its last write ahead of the clock: tried by every run.
  WrittenAt(at.library(), std::chrono::hours(1));
  ASSERT_EQ(RunKestrel(at.exe()).status, 0);
  ASSERT_TRUE(Exists(at.database()));
  // A second run: its trial is all that could write.
  TempDir traces;
  const std::string log = traces / "trace";
  const std::string calls =
      "trace=fork,vfork,clone,clone3,fsync,fdatasync,sync,syncfs,"
      "sync_file_range,msync";
  const RunResult run = RunKestrel(
      kStrace, {.args = {"-f", "-qq", "-e", calls, "-o", log, at.exe()}});
  EXPECT_EQ(run.status, 0);
  const std::string trace = ReadFile(log);
  EXPECT_NE(trace.find("clone"), std::string::npos) << "no trial ran";
  EXPECT_EQ(trace.find("sync"), std::string::npos) << trace;
}

// A trial syncs nothing, so a run must not reach the engine's syncs
// either: a first run makes its files durable itself, and no sync of it is
// called from inside db.dll, where damage that no trial ran could lie.
TEST(Trial, WhatTheRunSyncsItSyncsItself) {
  if (!CanTrace()) GTEST_SKIP() << "strace cannot trace here";
  const Installation at;
  TempDir traces;
  const std::string log = traces / "trace";
  const RunResult run = RunKestrel(
      kStrace, {.args = {"-f", "-qq", "-k", "-y", "-e", "trace=fsync,fdatasync",
                         "-o", log, at.exe()}});
  const std::string trace = Exists(log) ? ReadFile(log) : "";
  if (trace.find(" > ") == std::string::npos)
    GTEST_SKIP() << "this strace cannot show the calls' stacks (-k)";
  ASSERT_EQ(run.status, 0);
  ASSERT_TRUE(Exists(at.database()));
  // The database, made aside under a temporary name, is synced before it
  // is published, by kestrel and not by the engine.
  EXPECT_TRUE(std::regex_search(
      trace, std::regex(R"(fdatasync\(\d+<[^>]*/\.k[a-z0-9]{14}>\))")))
      << trace;
  EXPECT_EQ(trace.find("db.dll("), std::string::npos) << trace;
}

}  // namespace
