// Files with names of our own that a sweep must still leave: a person's
// database, one that another process is using, a file with another name,
// anybody's file that only starts like ours. And what a killed run leaves,
// which must go.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "lite/Publish.h"
#include "lite/ULite.h"
#include "platform/platform.h"
#include "tests/process_posix.h"
#include "tests/support.h"

namespace {

using namespace testing_support;

// Another process that takes a hold on a file, keeps it until told to let
// go, and then finishes; its exit status says whether all of it worked.
class Holder {
 public:
  // Both functions run in the forked child, so what they change in memory is not seen by the
  // parent. The constructor returns only after the child has reported, so a hold that worked is in
  // place before the caller goes on.
  Holder(const std::function<bool()>& hold,
         const std::function<bool()>& finish) {
    // The child writes its report to ready and the parent answers through go. Each side closes the
    // ends it does not use, without which a read could wait on a pipe whose real writer is gone.
    int ready[2];
    int go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      // The child reports even a failed hold, so the parent is not left waiting. It leaves through
      // _exit on each path, which runs no destructors and so does not remove the temporary
      // directory that the parent still uses.
      const char held = hold() ? 'y' : 'n';
      if (::write(ready[1], &held, 1) != 1) ::_exit(3);
      char byte;
      // This blocks until the parent writes a byte. If the parent ends without writing, the read
      // returns 0 and the child exits with 4 instead of staying behind.
      if (::read(go[0], &byte, 1) != 1) ::_exit(4);
      ::_exit(held == 'y' && finish() ? 0 : 1);
    }
    ::close(ready[1]);
    ::close(go[0]);
    ready_ = ready[0];
    go_ = go[1];
    // If the child dies before it reports, the read returns 0 and the hold counts as failed.
    char held = 'n';
    held_ = ::read(ready_, &held, 1) == 1 && held == 'y';
  }
  // A copy would close the same pipes and wait for the same child a second time.
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder() { Finish(); }

  bool held() const { return held_; }

  // Lets go and finishes; true when the other process did all of it.
  bool Finish() {
    // The pid is set to -1 by the first call, so the destructor does nothing after an explicit
    // Finish, and a second call returns false.
    if (pid_ <= 0) return false;
    const char go = 'g';
    const bool told = ::write(go_, &go, 1) == 1;
    ::close(go_);
    ::close(ready_);
    int status = 0;
    ::waitpid(std::exchange(pid_, -1), &status, 0);
    // A child killed by a signal fails WIFEXITED, so it is not mistaken for one that finished with
    // status 0.
    return told && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1;
  int go_ = -1;
  bool held_ = false;
};

// A connection of the engine's in the holding process.
struct Connection {
  sqlite3* db = nullptr;
  bool Open(const std::string& path) {
    return Engine().sqlite3_open(path.c_str(), &db) == 0;
  }
  bool Run(const char* sql) const {
    return Engine().sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == 0;
  }
};

// A small database of a person's: two pages, as small as a new one of ours.
void SmallDatabase(const std::string& path) {
  Execute(path,
          "CREATE TABLE notes(x); INSERT INTO notes "
          "VALUES('keep me');");
}

std::string Bytes(const std::string& path) { return ReadFile(path); }

// There are three kinds of case: kept for its content (release is empty), kept only while
// something holds it (release ends that), and removed at the first sweep (kept is false, so
// release is never reached).
struct Case {
  const char* what;
  // Makes the file at the path; may return a process that holds it.
  std::function<std::unique_ptr<Holder>(const std::string& path)> plant;
  // Takes away what alone kept the file, after which a sweep removes it;
  // empty where the content itself says it is not ours.
  std::function<void(const std::string& path, Holder* holder)> release;
  bool kept = true;
};

TEST(LeftoverSweep, RemovesOnlyWhatItCanProveAKilledRunLeft) {
  TempDir dir;
  const std::string beside = dir / "db.dll";
  const std::string image = EngineImage();
  Connection writer;
  const Case cases[] = {
      {"a person's database of 3 MB",
       [](const std::string& path) {
         Execute(path,
                 "CREATE TABLE mine(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION "
                 "ALL SELECT i+1 FROM n LIMIT 3000) INSERT INTO mine SELECT "
                 "randomblob(1000) FROM n;");
         return nullptr;
       },
       {}},
      {"a database another process is writing, mid-transaction",
       [&writer](const std::string& path) {
         SmallDatabase(path);
         return std::make_unique<Holder>(
             [&writer, path] {
               return writer.Open(path) &&
                      writer.Run("BEGIN; INSERT INTO notes VALUES('later');");
             },
             [&writer] { return writer.Run("COMMIT;"); });
       },
       [](const std::string& path, Holder* holder) {
         // Its commit went to the file that is still there.
         EXPECT_TRUE(holder->Finish());
         EXPECT_EQ(Query(path, "SELECT count(*) FROM notes"), Rows{{"2"}});
       }},
      {"a database another process is reading",
       [&writer](const std::string& path) {
         SmallDatabase(path);
         return std::make_unique<Holder>(
             [&writer, path] {
               return writer.Open(path) &&
                      writer.Run("BEGIN; SELECT count(*) FROM notes;");
             },
             [&writer] { return writer.Run("COMMIT;"); });
       },
       [](const std::string&, Holder* holder) {
         EXPECT_TRUE(holder->Finish());
       }},
      {"zeros that another process holds a flock on",
       [](const std::string& path) {
         WriteFile(path, std::string(4096, '\0'));
         return std::make_unique<Holder>(
             [path] {
               const int fd = ::open(path.c_str(), O_RDONLY);
               return fd >= 0 && ::flock(fd, LOCK_SH) == 0;
             },
             [] { return true; });
       },
       [](const std::string&, Holder* holder) {
         EXPECT_TRUE(holder->Finish());
       }},
      {"zeros with a read lock on the engine's lock bytes",
       [](const std::string& path) {
         WriteFile(path, std::string(4096, '\0'));
         return std::make_unique<Holder>(
             [path] {
               const int fd = ::open(path.c_str(), O_RDONLY);
               struct flock lock {};
               lock.l_type = F_RDLCK;
               lock.l_whence = SEEK_SET;
               lock.l_start = 0x40000002;
               lock.l_len = 510;
               return fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0;
             },
             [] { return true; });
       },
       [](const std::string&, Holder* holder) {
         EXPECT_TRUE(holder->Finish());
       }},
      {"zeros with another name too",
       [&dir](const std::string& path) {
         WriteFile(path, std::string(4096, '\0'));
         EXPECT_EQ(::link(path.c_str(), (dir / "elsewhere").c_str()), 0);
         return nullptr;
       },
       [&dir](const std::string&, Holder*) {
         EXPECT_EQ(::unlink((dir / "elsewhere").c_str()), 0);
       }},
      {"a copy of /bin/true",
       [](const std::string& path) {
         WriteFile(path, Bytes("/bin/true"));
         return nullptr;
       },
       {}},
      {"a text that starts like a library",
       [](const std::string& path) {
         WriteFile(path,
                   "\x7f"
                   "ELF\x02\x01\x01 a person's notes\n");
         return nullptr;
       },
       {}},
      {"a text that starts like a database",
       [](const std::string& path) {
         WriteFile(path, std::string("SQLite format 3\0", 16) +
                             " a person's notes\n");
         return nullptr;
       },
       {}},
      {"a person's small database",
       [](const std::string& path) {
         Execute(path,
                 "CREATE TABLE a(x); CREATE TABLE "
                 "b(x); CREATE TABLE c(x);");
         return nullptr;
       },
       {}},
      {"a zero-filled leftover: its size reached the disk, its data not",
       [&image](const std::string& path) {
         WriteFile(path, std::string(image.size(), '\0'));
         return nullptr;
       },
       {},
       false},
      {"a library cut short",
       [&image](const std::string& path) {
         WriteFile(path, image.substr(0, 300000));
         return nullptr;
       },
       {},
       false},
      {"a database cut after its first page",
       [](const std::string& path) {
         TempDir made;
         SmallDatabase(made / "db");
         WriteFile(path, Bytes(made / "db").substr(0, 4096));
         return nullptr;
       },
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path =
        dir / publish::NewTemporaryName(testing_support::Real());
    std::unique_ptr<Holder> holder = c.plant(path);
    if (holder) {
      ASSERT_TRUE(holder->held());
    }
    const std::string before = Bytes(path);
    publish::SweepLeftovers(beside, ULite::CarriedContent,
                            testing_support::Real());
    EXPECT_EQ(Exists(path), c.kept);
    if (!Exists(path)) continue;
    EXPECT_EQ(Bytes(path), before);
    if (!c.release) {
      std::filesystem::remove(path);
      continue;
    }
    c.release(path, holder.get());
    holder.reset();
    std::filesystem::remove(path + "-journal");
    publish::SweepLeftovers(beside, ULite::CarriedContent,
                            testing_support::Real());
    EXPECT_FALSE(Exists(path)) << "kept once nothing held it";
  }
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{});
}

TEST(LeftoverSweep, LeavesLinksToOurs) {
  TempDir dir;
  const std::string beside = dir / "db.dll";
  const std::string target = dir / "target";
  WriteFile(target, "");
  const std::string link =
      dir / publish::NewTemporaryName(testing_support::Real());
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  publish::SweepLeftovers(beside, ULite::CarriedContent,
                          testing_support::Real());
  EXPECT_TRUE(Exists(link));
  EXPECT_TRUE(Exists(target));
}

TEST(LeftoverSweep, LeavesFilesOfOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give files away";
  TempDir dir;
  const std::string theirs =
      dir / publish::NewTemporaryName(testing_support::Real());
  WriteFile(theirs, "");
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  publish::SweepLeftovers(dir / "db.dll", ULite::CarriedContent,
                          testing_support::Real());
  EXPECT_TRUE(Exists(theirs));
}

// What a killed run can leave is at most what the sweep takes for one: a
// new database as the program makes it, and the library it writes.
// What happens while the sweep reads a file decides nothing: before it
// removes the file, the name must still lead to that file, which still has
// no other name.
TEST(LeftoverSweep, WhatChangesWhileAFileIsJudgedKeepsIt) {
  const struct Case {
    const char* what;
    // Done in the middle of the judgement; `other` is another file there.
    std::function<void(const std::string& path, const std::string& other)>
        meanwhile;
    std::vector<std::string> kept;  // names inside the directory
  } cases[] = {
      {"its name given to another file",
       [](const std::string& path, const std::string& other) {
         EXPECT_EQ(::rename(other.c_str(), path.c_str()), 0);
       },
       {"leftover"}},
      {"another name given to it",
       [](const std::string& path, const std::string& other) {
         EXPECT_EQ(::unlink(other.c_str()), 0);
         EXPECT_EQ(::link(path.c_str(), other.c_str()), 0);
       },
       {"leftover", "other"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string name = publish::NewTemporaryName(testing_support::Real());
    WriteFile(dir / name, std::string(4096, '\0'));
    WriteFile(dir / "other", "another's notes");
    const publish::ContentCheck ours = [&](std::uint64_t,
                                           const platform::Reader&) {
      c.meanwhile(dir / name, dir / "other");
      return true;
    };
    EXPECT_FALSE(publish::RemoveIfAbandoned(dir.path() + "/", name, ours,
                                            testing_support::Real()))
        << c.what;
    for (const std::string& kept : c.kept)
      EXPECT_TRUE(Exists(dir / (kept == "leftover" ? name : kept)))
          << c.what << ": " << kept;
  }
}

// A file that has another name may be in use by it: it is not even read or
// locked, however much it looks like a leftover.
TEST(LeftoverSweep, AFileWithAnotherNameIsNeitherReadNorLocked) {
  TempDir dir;
  const std::string name = publish::NewTemporaryName(testing_support::Real());
  WriteFile(dir / name, std::string(4096, '\0'));
  ASSERT_EQ(::link((dir / name).c_str(), (dir / "in use").c_str()), 0);
  bool judged = false;
  const publish::ContentCheck ours = [&judged](std::uint64_t,
                                               const platform::Reader&) {
    judged = true;
    return true;
  };
  EXPECT_FALSE(publish::RemoveIfAbandoned(dir.path() + "/", name, ours,
                                          testing_support::Real()));
  EXPECT_FALSE(judged);
  EXPECT_TRUE(Exists(dir / name));
}

// A FIFO named like a leftover is never opened: a writer that waits for a
// reader to open it keeps waiting.
TEST(LeftoverSweep, NeverOpensWhatIsNoRegularFile) {
  TempDir dir;
  const std::string fifo =
      dir / publish::NewTemporaryName(testing_support::Real());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string opened = dir / "writer-went-on";
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    const int fd = ::open(fifo.c_str(), O_WRONLY);  // waits for a reader
    ::close(::open(opened.c_str(), O_WRONLY | O_CREAT, 0600));
    ::_exit(fd >= 0 ? 0 : 1);
  }
  // Long enough for the writer to wait in its open, and then for a writer
  // let go to say so.
  ::usleep(200'000);
  publish::SweepLeftovers(dir / "kestrel", ULite::CarriedContent,
                          testing_support::Real());
  ::usleep(200'000);
  EXPECT_FALSE(Exists(opened));
  EXPECT_TRUE(Exists(fifo));
  // Let it go.
  ::close(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
}

TEST(LeftoverSweep, WhatTheProgramMakesIsWithinWhatItSweeps) {
  TempDir dir;
  CopyExecutable(KESTREL_EXE, dir / "kestrel");
  ASSERT_EQ(RunKestrel(dir / "kestrel").status, 0);
  const publish::OwnContent own = ULite::CarriedContent();
  for (const char* name : {"kestrel.db", "db.dll"}) {
    SCOPED_TRACE(name);
    const std::string made = Bytes(dir / name);
    // Cut at each page, as a killed run leaves it.
    for (std::size_t size = 0; size <= made.size();
         size = size == made.size() ? size + 1
                                    : std::min(made.size(), size + 4096)) {
      const auto read = [&made](std::uint64_t offset,
                                std::span<std::uint8_t> out) {
        std::copy_n(made.begin() + static_cast<std::ptrdiff_t>(offset),
                    out.size(), out.begin());
        return true;
      };
      EXPECT_TRUE(publish::IsOwnContent(own, size, read)) << size;
    }
  }
  EXPECT_LE(Bytes(dir / "kestrel.db").size(), own.largest_database);
}

}  // namespace
