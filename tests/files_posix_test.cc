// A failing file primitive says which call failed, on what, and the error
// the system gave: the publishing path decides on the kind, and a person
// reading a report learns the cause.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "platform/files.h"
#include "tests/support.h"

namespace {

using platform::File;
using platform::Status;
using testing_support::TempDir;
using testing_support::WriteFile;
using Kind = Status::Kind;

TEST(FilePrimitives, FailuresCarryTheSystemsError) {
  platform::files::Files& files = platform::files::System();
  TempDir dir;
  WriteFile(dir / "there", "x");
  WriteFile(dir / "also", "y");
  struct Case {
    const char* what;
    std::function<Status()> call;
    Kind kind;
    int code;
    std::string path;
  } cases[] = {
      {"a file in a directory that is not there",
       [&] {
         File made;
         return files.CreateNew(dir / "missing/file", made);
       },
       Kind::kNotFound, ENOENT, dir / "missing/file"},
      {"a file whose name is taken",
       [&] {
         File made;
         return files.CreateNew(dir / "there", made);
       },
       Kind::kExists, EEXIST, dir / "there"},
      {"a move onto a name that is taken",
       [&] { return files.MoveNoReplace(dir / "also", dir / "there"); },
       Kind::kExists, EEXIST, dir / "there"},
      {"a move of a file that is not there",
       [&] { return files.MoveNoReplace(dir / "gone", dir / "new"); },
       Kind::kNotFound, ENOENT, dir / "new"},
      {"a write to a full disk",
       [&] {
         const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
         const File full(fd);
         const std::uint8_t byte = 1;
         const platform::Bytes pieces[] = {{&byte, 1}};
         return files.WriteAll(full, pieces);
       },
       Kind::kFailed, ENOSPC, ""},
      {"a sync of a directory that is not there",
       [&] { return files.SyncDirectory(dir / "missing/"); }, Kind::kNotFound,
       ENOENT, dir / "missing/"},
      {"a sync of a file as a directory",
       [&] { return files.SyncDirectory(dir / "there/"); }, Kind::kFailed,
       ENOTDIR, dir / "there/"},
      {"a lock on a directory that is not there",
       [&] {
         File lock;
         return files.LockDirectory(dir / "missing/", lock);
       },
       Kind::kNotFound, ENOENT, dir / "missing/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Status status = c.call();
    EXPECT_EQ(status.kind(), c.kind);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.path(), c.path);
    // The report names the call, the path and the system's own words.
    const std::string text = status.ToString();
    EXPECT_NE(text.find(status.call()), std::string::npos) << text;
    EXPECT_NE(text.find(c.path), std::string::npos) << text;
    EXPECT_NE(text.find(std::strerror(c.code)), std::string::npos) << text;
  }
  // What succeeds says nothing.
  EXPECT_TRUE(files.SyncDirectory(dir.path() + "/").ok());
  EXPECT_EQ(files.SyncDirectory(dir.path() + "/").ToString(), "");
}

}  // namespace
