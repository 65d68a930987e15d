// Which file a db.dll that is a symbolic link leads to: every link on the
// way, db.dll itself or one named in a link's target, through a chain of
// them, must be of a trusted owner, or no file is opened at all.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lite/Trust.h"
#include "platform/platform.h"
#include "tests/support.h"

namespace {

using namespace testing_support;

constexpr uid_t kNobody = 65534;

// An installation directory `inst` and libraries elsewhere: `libs/real.so`
// and `libs/other.so`, a file of the same name beside db.dll
// (`inst/real.so`), and a directory `libs/sub`.
class EngineLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDirectory(root / "inst");
    MakeDirectory(root / "libs");
    MakeDirectory(root / "libs/sub");
    MakeDirectory(root / "shared");
    WriteFile(root / "libs/real.so", "real");
    WriteFile(root / "libs/other.so", "other");
    WriteFile(root / "inst/real.so", "beside");
  }

  // A symbolic link at `name` (inside root) to `target`, of `owner`
  // (nullopt: of the user who runs the test).
  void Link(const std::string& target, const std::string& name,
            std::optional<uid_t> owner = std::nullopt) const {
    ASSERT_EQ(::symlink(target.c_str(), (root / name).c_str()), 0) << name;
    if (owner) {
      ASSERT_EQ(::lchown((root / name).c_str(), *owner, *owner), 0) << name;
    }
  }

  // The inode of the file opened as db.dll; nullopt when none was.
  std::optional<ino_t> Opened() const {
    const platform::EngineFile file =
        ULite::OpenEngineFile(root / "inst/db.dll", testing_support::Real());
    if (!file.open()) return std::nullopt;
    const std::optional<platform::FileStamp> stamp =
        file.Stamp(testing_support::Real());
    if (!stamp) return 0;  // opened, but not trusted
    return static_cast<ino_t>(stamp->file);
  }

  ino_t Inode(const std::string& name) const {
    struct stat info {};
    EXPECT_EQ(::stat((root / name).c_str(), &info), 0) << name;
    return info.st_ino;
  }

  struct Case {
    const char* what;
    std::function<void()> plant;  // makes db.dll and what it leads to
    const char* leads_to;         // inside root; null: nothing is opened
  };

  void Check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      ::unlink((root / "inst/db.dll").c_str());
      for (const char* name : {"a", "b", "shared/lib.so", "via", "inst/deep"})
        ::unlink((root / name).c_str());
      c.plant();
      if (c.leads_to == nullptr) {
        EXPECT_EQ(Opened(), std::nullopt);
      } else {
        EXPECT_EQ(Opened(), Inode(c.leads_to));
      }
    }
  }

  TempDir root;
};

TEST_F(EngineLinks, AreFollowedOneNameAtATime) {
  const std::string at = root.path() + "/";
  Check({
      {"a link to a library elsewhere",
       [&] { Link(at + "libs/real.so", "inst/db.dll"); }, "libs/real.so"},
      {"a relative link, from the link's own directory",
       [&] { Link("../libs/real.so", "inst/db.dll"); }, "libs/real.so"},
      {"a chain of links",
       [&] {
         Link(at + "a", "inst/db.dll");
         Link("b", "a");
         Link("libs/real.so", "b");
       },
       "libs/real.so"},
      {"a link to a directory on the way",
       [&] {
         Link(at + "via/real.so", "inst/db.dll");
         Link("libs", "via");
       },
       "libs/real.so"},
      // Physically: the parent of where `deep` leads, not inst/real.so.
      {"\"..\" after a link to a directory",
       [&] {
         Link("deep/../real.so", "inst/db.dll");
         Link(at + "libs/sub", "inst/deep");
       },
       "libs/real.so"},
      {"a dangling link in the chain",
       [&] {
         Link(at + "a", "inst/db.dll");
         Link(at + "missing", "a");
       },
       nullptr},
      {"a loop",
       [&] {
         Link(at + "a", "inst/db.dll");
         Link("b", "a");
         Link("a", "b");
       },
       nullptr},
      {"a link to itself", [&] { Link("db.dll", "inst/db.dll"); }, nullptr},
      {"a link whose target names a file as a directory",
       [&] { Link(at + "libs/real.so/x", "inst/db.dll"); }, nullptr},
      {"a link to a directory", [&] { Link(at + "libs/sub", "inst/db.dll"); },
       nullptr},
  });
}

// As many links as the kernel follows in one lookup, and no more.
TEST_F(EngineLinks, AreFollowedFortyTimesAtMost) {
  const auto chain = [this](int links) {
    return [this, links] {
      for (int i = 1; i < links; ++i)
        Link("chain" + std::to_string(i + 1), "chain" + std::to_string(i));
      Link("libs/real.so", "chain" + std::to_string(links));
      Link(root / "chain1", "inst/db.dll");
    };
  };
  const auto cleared = [this](int links) {
    for (int i = 1; i <= links; ++i)
      ::unlink((root / ("chain" + std::to_string(i))).c_str());
  };
  // db.dll and 39 links after it.
  Check({{"forty links", chain(39), "libs/real.so"}});
  cleared(39);
  Check({{"forty-one links", chain(40), nullptr}});
}

// Root's own links, such as /lib on a system whose /lib is one, pass.
TEST_F(EngineLinks, PassThroughRootsOwnLinksOfTheSystem) {
  struct stat lib {};
  if (::lstat("/lib", &lib) != 0 || !S_ISLNK(lib.st_mode) || lib.st_uid != 0)
    GTEST_SKIP() << "/lib is not a link of root's here";
  // A library of root's there, itself no link.
  struct stat file {};
  std::string library;
  for (const char* name :
       {"x86_64-linux-gnu/libc.so.6", "aarch64-linux-gnu/libc.so.6",
        "i386-linux-gnu/libc.so.6", "libc.so.6"})
    if (::lstat(("/usr/lib/" + std::string(name)).c_str(), &file) == 0 &&
        S_ISREG(file.st_mode) && file.st_uid == 0) {
      library = name;
      break;
    }
  if (library.empty()) GTEST_SKIP() << "no libc.so.6 of root's in /usr/lib";
  Link("/lib/" + library, "inst/db.dll");
  EXPECT_EQ(Opened(), file.st_ino);
}

// Another user's link anywhere on the way chooses the file: none is opened,
// where the same chain of trusted links is followed.
TEST_F(EngineLinks, OfAnotherUserAnywhereOnTheWayRefuseTheFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give links away";
  const std::string at = root.path() + "/";
  for (const std::optional<uid_t> owner :
       {std::optional<uid_t>(), std::optional<uid_t>(kNobody)}) {
    const char* const leads_to =
        owner ? nullptr : static_cast<const char*>("libs/other.so");
    const char* const real = owner ? nullptr : "libs/real.so";
    SCOPED_TRACE(owner ? "another user's" : "root's");
    Check({
        // A root-owned db.dll into a shared directory, where a member
        // picks the library.
        {"the last link of the chain",
         [&] {
           Link(at + "shared/lib.so", "inst/db.dll");
           Link(at + "libs/other.so", "shared/lib.so", owner);
         },
         leads_to},
        {"a link in the middle of the chain",
         [&] {
           Link(at + "a", "inst/db.dll");
           Link("b", "a", owner);
           Link("libs/real.so", "b");
         },
         real},
        {"a link to a directory named in a link's target",
         [&] {
           Link(at + "via/real.so", "inst/db.dll");
           Link("libs", "via", owner);
         },
         real},
        {"db.dll itself",
         [&] { Link(at + "libs/real.so", "inst/db.dll", owner); }, real},
    });
  }
}

}  // namespace
