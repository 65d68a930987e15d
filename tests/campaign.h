// What the end-to-end tests of first runs share: a copy of the program in
// a directory of its own, what a run left there, and the healthy runs
// after a fault.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "tests/support.h"

namespace testing_support {

inline constexpr char kStrace[] = "/usr/bin/strace";

// The ways a first run can find its filesystem. `calls` are the file calls
// that a first run makes there, each a point to kill it or fail it at;
// `failing` are the calls that always fail there.
struct Filesystem {
  const char* what;
  std::set<std::string> calls;
  std::set<std::string> failing;
};
extern const Filesystem kUsualFilesystem;
// FAT and exFAT can neither rename without replacing nor link.
extern const Filesystem kWithoutANoReplaceMove;

// strace arguments that make `fs` what the traced run sees.
std::vector<std::string> Simulate(const Filesystem& fs);

// An installation directory with a copy of the program in it.
class Installation {
 public:
  Installation();
  // The directory inside `parent` (a mounted filesystem, say).
  explicit Installation(const std::string& parent);
  std::string exe() const { return dir / "kestrel"; }
  std::string library() const { return dir / "db.dll"; }
  std::string database() const { return dir / "kestrel.db"; }
  // Whatever lies there besides the program and its two files.
  std::vector<std::string> Strays() const;
  TempDir dir;
};

// Checks what a run left: each file absent or whole. Describes the first
// broken rule, or is empty.
std::string Damage(const Installation& at);

// Two healthy runs after a fault: one UID, and a database that holds it.
// Describes what went wrong, or is empty.
std::string Recovery(const Installation& at);

// The carried engine as another build of it would be: its build-id note
// changed, its stamp one that a first run could have given it. Any loader
// takes it as it takes the carried one, but it is not the carried one.
std::string AnotherBuildOfTheEngine();

// Whether strace can run a program here.
bool StraceWorks();

}  // namespace testing_support
