// Files that stand where the program's own belong, or beside them: each
// gives the documented behaviour, and nothing is written where it must not
// be.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

#include "lite/Publish.h"
#include "lite/ULite.h"
#include "tests/campaign.h"
#include "tests/process_posix.h"
#include "tests/support.h"

namespace {

using namespace testing_support;

constexpr uid_t kNobody = 65534;

// The installation UID that the bytes of an engine file give.
std::string StampOf(const std::string& bytes) {
  std::array<std::uint8_t, 16> stamp{};
  std::memcpy(stamp.data(), bytes.data() + bytes.size() - ULite::kStampDistance,
              stamp.size());
  return ULite::FormatUID(stamp);
}

// The engine with `damage` done to its ELF headers or tables.
std::string DamagedEngine(
    const std::function<void(std::string&, const Elf64_Ehdr&)>& damage) {
  std::string engine = StampedEngine();
  Elf64_Ehdr header;
  std::memcpy(&header, engine.data(), sizeof header);
  damage(engine, header);
  return engine;
}

Elf64_Phdr ProgramHeader(const std::string& engine, const Elf64_Ehdr& header,
                         std::size_t i) {
  Elf64_Phdr p;
  std::memcpy(&p, engine.data() + header.e_phoff + i * sizeof p, sizeof p);
  return p;
}

// A socket's name in the file system, which nothing can open.
void BindSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const int bound =
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::close(fd);
  ASSERT_EQ(bound, 0) << path;
}

void PlantAs(const std::string& path, const std::string& bytes, uid_t owner,
             mode_t mode) {
  WriteFile(path, bytes);
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(BadFiles, InTheWayOfTheEngineLibrary) {
  TempDir elsewhere;
  const std::string outside = elsewhere / "outside";
  const std::string outside_bytes(4096, 'o');
  const std::string engine = StampedEngine();
  const std::string stamp = StampOf(engine);
  const std::string image = EngineImage();
  const auto cut = [&](std::size_t size) {
    return [=](auto& at) { WriteFile(at.library(), image.substr(0, size)); };
  };
  const auto cut_stamp = [&](std::size_t size) {
    return StampOf(image.substr(0, size));
  };
  const auto plant = [](const std::string& bytes) {
    return [=](auto& at) { WriteFile(at.library(), bytes); };
  };
  const std::string damaged_dynamic =
      DamagedEngine([](std::string& e, const Elf64_Ehdr& h) {
        for (std::size_t i = 0; i < h.e_phnum; ++i) {
          const Elf64_Phdr p = ProgramHeader(e, h, i);
          if (p.p_type != PT_DYNAMIC) continue;
          const std::uint64_t value = 0x7fffffff;  // the first entry's
          std::memcpy(e.data() + p.p_offset + 8, &value, sizeof value);
        }
      });
  const std::string zeroed_headers =
      DamagedEngine([](std::string& e, const Elf64_Ehdr& h) {
        e.replace(h.e_phoff, std::size_t{h.e_phnum} * h.e_phentsize,
                  std::size_t{h.e_phnum} * h.e_phentsize, '\0');
      });
  const std::string other_class = DamagedEngine(
      [](std::string& e, const Elf64_Ehdr&) { e[EI_CLASS] = ELFCLASS32; });
  // No library at all, with bytes 0x00..0x0F 384 bytes from its end.
  const std::string counting =
      std::string(
          "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f",
          16) +
      std::string(368, 'z');
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    std::function<void(const Installation&)> plant;
    std::string uid;  // empty: the UID read from what is there
  } cases[] = {
      // Engines that would kill the loader: nothing loads, the UID is read.
      {"the engine cut at 1000 bytes", cut(1000), cut_stamp(1000)},
      {"the engine cut at 100000 bytes", cut(100000), cut_stamp(100000)},
      {"the engine cut in half", cut(image.size() / 2),
       cut_stamp(image.size() / 2)},
      {"the engine with a damaged dynamic-section value",
       plant(damaged_dynamic), stamp},
      {"the engine with zeroed program headers", plant(zeroed_headers), stamp},
      {"the engine of the other ELF class", plant(other_class), stamp},
      // Not a library: the stamp is whatever stands at (size - 384).
      {"not a library", plant(counting),
       "0050462976012840179801348101230202182159"},
      {"too short to hold a stamp", plant(std::string(383, '\x11')), kZeros},
      {"empty", plant(""), kZeros},
      // What can block or cannot be read: at once, as no file.
      {"a FIFO", [](auto& at) { ::mkfifo(at.library().c_str(), 0644); },
       kZeros},
      {"a socket", [](auto& at) { BindSocket(at.library()); }, kZeros},
      {"a directory", [](auto& at) { ::mkdir(at.library().c_str(), 0755); },
       kZeros},
      {"a dangling symlink",
       [&](auto& at) {
         ::symlink((elsewhere / "none").c_str(), at.library().c_str());
       },
       kZeros},
      {"a symlink to a file elsewhere",
       [&](auto& at) {
         WriteFile(outside, outside_bytes);
         ::symlink(outside.c_str(), at.library().c_str());
       },
       ""},
      // Files that someone else could have put there or can still change:
      // not loaded and not read.
      {"the engine, writable by the group",
       [&](auto& at) { PlantAs(at.library(), engine, 0, 0664); }, kZeros},
      {"the engine, writable by all",
       [&](auto& at) { PlantAs(at.library(), engine, 0, 0666); }, kZeros},
      {"the engine of another user",
       [&](auto& at) { PlantAs(at.library(), engine, kNobody, 0644); }, kZeros},
      {"another user's symlink to the engine of the user who runs it",
       [&](auto& at) {
         PlantAs(elsewhere / "mine", engine, 0, 0644);
         ::symlink((elsewhere / "mine").c_str(), at.library().c_str());
         ::lchown(at.library().c_str(), kNobody, kNobody);
       },
       kZeros},
      {"a symlink to the engine of another user",
       [&](auto& at) {
         PlantAs(elsewhere / "theirs", engine, kNobody, 0644);
         ::symlink((elsewhere / "theirs").c_str(), at.library().c_str());
       },
       kZeros},
  };
  for (const Case& c : cases) {
    // Only root can give a file to another user.
    if (!root &&
        std::string_view(c.what).find("another user") != std::string_view::npos)
      continue;
    Installation at;
    c.plant(at);
    struct stat planted {};
    ::lstat(at.library().c_str(), &planted);
    const std::string bytes =
        S_ISREG(planted.st_mode) ? ReadFile(at.library()) : "";
    const RunResult run = RunKestrel(at.exe());
    const std::string uid =
        c.uid.empty() ? testing_support::ReadUID(at.library()) : c.uid;
    EXPECT_EQ(run.status, 0) << c.what;
    EXPECT_EQ(run.out, Report(uid)) << c.what;
    EXPECT_EQ(run.err, "") << c.what;
    // Nothing loads, so no database is made; nothing else appears.
    EXPECT_EQ(at.Strays(), std::vector<std::string>{}) << c.what;
    EXPECT_FALSE(Exists(at.database())) << c.what;
    // Nothing is written over what was there.
    struct stat after {};
    ::lstat(at.library().c_str(), &after);
    EXPECT_EQ(after.st_mode, planted.st_mode) << c.what;
    if (S_ISREG(after.st_mode)) {
      EXPECT_EQ(ReadFile(at.library()), bytes) << c.what;
    }
  }
  EXPECT_EQ(ReadFile(outside), outside_bytes);
  const std::vector<std::string> left_elsewhere =
      root ? std::vector<std::string>{"mine", "outside", "theirs"}
           : std::vector<std::string>{"outside"};
  EXPECT_EQ(ListDir(elsewhere.path()), left_elsewhere);
}

// A link that the user who runs the program made (or root, or the
// executable's owner) is theirs to point anywhere: it is followed.
TEST(BadFiles, ATrustedOwnersLinkIsFollowed) {
  TempDir elsewhere;
  WriteFile(elsewhere / "engine", StampedEngine());
  Installation at;
  ASSERT_EQ(::symlink((elsewhere / "engine").c_str(), at.library().c_str()), 0);
  const RunResult run = RunKestrel(at.exe());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, Report(testing_support::ReadUID(elsewhere / "engine")));
  EXPECT_NE(run.out, Report(kZeros));
  EXPECT_TRUE(Exists(at.database()));
}

// Someone who may create files in the program's directory (a shared one,
// mode 1777) puts a library there as "db.dll": whoever runs the program
// must not run its code. The same file of the user who runs it is loaded.
TEST(BadFiles, PlantedLibraryRunsOnlyFromATrustedOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting as another user needs root";
  TempDir marks;
  const std::string mark = marks / "mark";
  ASSERT_EQ(::setenv("KESTREL_PLANTED_MARK", mark.c_str(), 1), 0);
  const std::string planted = ReadFile(KESTREL_FIXTURE_PLAIN);
  Installation at;
  ASSERT_EQ(::chmod(at.dir.path().c_str(), 01777), 0);
  PlantAs(at.library(), planted, kNobody, 0644);

  const RunResult run = RunKestrel(at.exe());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, Report(kZeros));
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(Exists(mark)) << "the planted library ran";
  EXPECT_EQ(ReadFile(at.library()), planted);
  EXPECT_FALSE(Exists(at.database()));

  ASSERT_EQ(::chown(at.library().c_str(), 0, 0), 0);
  const RunResult own = RunKestrel(at.exe());
  ::unsetenv("KESTREL_PLANTED_MARK");
  EXPECT_EQ(own.status, 0);
  EXPECT_EQ(own.out, Report(StampOf(planted)));
  EXPECT_TRUE(Exists(mark)) << "the user's own library was not even tried";
}

TEST(BadFiles, InTheWayOfTheDatabase) {
  TempDir elsewhere;
  const std::string outside = elsewhere / "outside.db";
  struct Case {
    const char* what;
    std::function<void(const Installation&)> plant;
  } cases[] = {
      {"a directory", [](auto& at) { ::mkdir(at.database().c_str(), 0755); }},
      {"an empty file", [](auto& at) { WriteFile(at.database(), ""); }},
      {"a text file", [](auto& at) { WriteFile(at.database(), "notes\n"); }},
      {"a symlink to a file elsewhere",
       [&](auto& at) {
         WriteFile(outside, "");
         ::symlink(outside.c_str(), at.database().c_str());
       }},
      {"a dangling symlink",
       [&](auto& at) {
         ::symlink((elsewhere / "none.db").c_str(), at.database().c_str());
       }},
  };
  for (const Case& c : cases) {
    Installation at;
    c.plant(at);
    struct stat before {};
    ::lstat(at.database().c_str(), &before);
    const std::string bytes =
        S_ISREG(before.st_mode) ? ReadFile(at.database()) : "";
    const RunResult run = RunKestrel(at.exe());
    EXPECT_EQ(run.status, 0) << c.what;
    EXPECT_EQ(run.out, Report(testing_support::ReadUID(at.library())))
        << c.what;
    EXPECT_EQ(run.err, "") << c.what;
    struct stat after {};
    ::lstat(at.database().c_str(), &after);
    EXPECT_EQ(after.st_mode, before.st_mode) << c.what;
    if (S_ISREG(after.st_mode)) {
      EXPECT_EQ(ReadFile(at.database()), bytes) << c.what;
    }
    EXPECT_EQ(at.Strays(), std::vector<std::string>{}) << c.what;
  }
  EXPECT_EQ(ReadFile(outside), "");
  EXPECT_EQ(ListDir(elsewhere.path()), std::vector<std::string>{"outside.db"});
}

// What others keep beside the installation, or left there.
TEST(Neighbours, FilesWithLookAlikeNamesAreLeftAlone) {
  Installation at;
  const std::vector<std::string> theirs = {
      "kestrel.db.tmp-2024-12-15.bak", "db.dll.tmp-99999999-notes",
      "db.dll.tmp-1-0", ".kabcdefgh", "kestrel.db.bak"};
  for (const std::string& name : theirs) WriteFile(at.dir / name, name);
  for (int run = 0; run < 2; ++run) ASSERT_EQ(RunKestrel(at.exe()).status, 0);
  for (const std::string& name : theirs)
    EXPECT_EQ(ReadFile(at.dir / name), name);
  // What a killed run of ours left (here, a file whose data never reached
  // the disk) stays through runs that make nothing, which never list the
  // directory, and goes with the next run that makes a file there.
  const std::string ours = publish::NewTemporaryName(testing_support::Real());
  WriteFile(at.dir / ours, std::string(12288, '\0'));
  ASSERT_EQ(RunKestrel(at.exe()).status, 0);
  EXPECT_TRUE(Exists(at.dir / ours));
  ASSERT_EQ(::unlink(at.database().c_str()), 0);
  ASSERT_EQ(RunKestrel(at.exe()).status, 0);
  EXPECT_FALSE(Exists(at.dir / ours));
  EXPECT_TRUE(Exists(at.database()));
  EXPECT_EQ(Recovery(at), "");
}

// What the engine would take for the journal of a missing kestrel.db goes
// only when it is the running user's own file, with no other name: in a
// shared directory another's file of that name is theirs. It stays, and
// that run makes no database.
void ExpectLeftAloneBesideAMissingDatabase(
    const char* what, const char* suffix,
    const std::function<void(const std::string&)>& plant) {
  Installation at;
  ASSERT_EQ(RunKestrel(at.exe()).status, 0);
  ASSERT_EQ(::unlink(at.database().c_str()), 0);
  const std::string beside = at.database() + suffix;
  plant(beside);
  struct stat before {};
  ASSERT_EQ(::lstat(beside.c_str(), &before), 0) << what;
  const RunResult run = RunKestrel(at.exe());
  EXPECT_EQ(run.status, 0) << what;
  EXPECT_EQ(run.out, Report(testing_support::ReadUID(at.library()))) << what;
  EXPECT_EQ(run.err, "") << what;
  struct stat after {};
  EXPECT_EQ(::lstat(beside.c_str(), &after), 0) << what;
  EXPECT_EQ(after.st_ino, before.st_ino) << what;
  EXPECT_FALSE(Exists(at.database())) << what;
  // A run that can make nothing lists nothing either: its cost does not
  // grow with the directory.
  if (StraceWorks()) {
    TempDir traces;
    const std::string trace = traces / "trace";
    // LeakSanitizer cannot work under ptrace: off for the traced run.
    const char* was = std::getenv("ASAN_OPTIONS");
    const std::string asan = was != nullptr ? was : "";
    ::setenv("ASAN_OPTIONS", (asan + ":detect_leaks=0").c_str(), 1);
    const RunResult traced =
        RunKestrel(kStrace, {.args = {"-f", "-qq", "-o", trace, "-e",
                                      "trace=getdents64", at.exe()}});
    if (was != nullptr) {
      ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
    } else {
      ::unsetenv("ASAN_OPTIONS");
    }
    EXPECT_EQ(traced.status, 0) << what;
    EXPECT_EQ(ReadFile(trace), "") << what;
  }
}

TEST(Neighbours, BesideAMissingDatabaseOnlyOurOwnJournalIsRemoved) {
  TempDir elsewhere;
  const std::string outside = elsewhere / "outside";
  WriteFile(outside, "");
  const struct {
    const char* what;
    const char* suffix;
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"a journal with a second name", "-wal",
       [&](const std::string& at) { ::link(outside.c_str(), at.c_str()); }},
      {"a symlink", "-shm",
       [&](const std::string& at) { ::symlink(outside.c_str(), at.c_str()); }},
      {"a directory", "-journal",
       [](const std::string& at) { ::mkdir(at.c_str(), 0755); }},
      {"a FIFO", "-wal",
       [](const std::string& at) { ::mkfifo(at.c_str(), 0644); }},
  };
  for (const auto& c : cases)
    ExpectLeftAloneBesideAMissingDatabase(c.what, c.suffix, c.plant);
}

TEST(Neighbours, BesideAMissingDatabaseAnotherUsersJournalStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting as another user needs root";
  ExpectLeftAloneBesideAMissingDatabase(
      "another user's journal", "-journal",
      [](const std::string& at) { PlantAs(at, "journal", kNobody, 0644); });
}

TEST(Neighbours, OrphanedJournalDoesNotUndoTheNewDatabase) {
  Installation at;
  ASSERT_EQ(RunKestrel(at.exe()).status, 0);
  ASSERT_EQ(::unlink(at.database().c_str()), 0);
  // Another database's journal, left by a writer that died in the middle of
  // a transaction, and then the database itself went.
  const std::string other = at.dir / "other.db";
  Execute(
      other,
      "CREATE TABLE foreign_rows(x);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
      "LIMIT 2000) INSERT INTO foreign_rows SELECT randomblob(300) FROM n;");
  const ULite::TLiteKernel::Slots& engine = Engine();
  const pid_t writer = ::fork();
  if (writer == 0) {
    sqlite3* db = nullptr;
    engine.sqlite3_open(other.c_str(), &db);
    engine.sqlite3_exec(db,
                        "PRAGMA cache_size=1; BEGIN; UPDATE foreign_rows "
                        "SET x=1; CREATE TABLE meta(k);",
                        nullptr, nullptr, nullptr);
    ::_exit(0);  // dies with the transaction open
  }
  ASSERT_EQ(::waitpid(writer, nullptr, 0), writer);
  ASSERT_TRUE(Exists(other + "-journal"));
  ASSERT_EQ(::rename((other + "-journal").c_str(),
                     (at.database() + "-journal").c_str()),
            0);
  ASSERT_EQ(::unlink(other.c_str()), 0);

  ASSERT_EQ(RunKestrel(at.exe()).status, 0);
  EXPECT_EQ(Query(at.database(), "SELECT name FROM sqlite_master"),
            (Rows{{"meta"}, {"sqlite_autoindex_meta_1"}}));
  EXPECT_EQ(Recovery(at), "");
}

}  // namespace
