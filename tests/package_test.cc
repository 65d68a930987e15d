// The Debian package's maintainer scripts judge the names of what killed
// runs left behind as kestrel does: purging removes a leftover only by a
// name that kestrel could have given it.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "lite/Publish.h"
#include "platform/platform.h"
#include "process_posix.h"
#include "support.h"

namespace {

using testing_support::RunKestrel;
using testing_support::TempDir;
using testing_support::WriteFile;

// The real system, but with the GUID it is given.
class GivenGuid : public platform::System {
 public:
  platform::Guid NewGuid() override { return guid; }
  platform::Guid guid{};
};

// Temporary names kestrel gives: every character of the alphabet in each
// of the eight random places, the rest varied with it.
std::vector<std::string> SomeTemporaryNames() {
  GivenGuid system;
  std::vector<std::string> names;
  for (std::uint8_t place = 0; place < 8; ++place)
    for (std::uint8_t c = 0; c < 36; ++c) {
      for (std::uint8_t i = 0; i < 8; ++i)
        system.guid[i] = static_cast<std::uint8_t>(c * 7 + i * 11 + place);
      system.guid[place] = c;
      names.push_back(publish::NewTemporaryName(system));
    }
  return names;
}

// The names of `names` that the maintainer scripts' is_temporary_name
// accepts, in the system's /bin/sh, which runs maintainer scripts.
std::vector<std::string> AcceptedByTheScripts(
    const std::vector<std::string>& names) {
  TempDir dir;
  std::string list;
  for (const std::string& name : names) list += name + "\n";
  WriteFile(dir / "names", list);
  // The function's file, then the names, one a line.
  const std::string script =
      ". \"$1\" && while IFS= read -r name; do if is_temporary_name "
      "\"$name\"; then printf '%s\\n' \"$name\"; fi; done <\"$2\"";
  const testing_support::RunResult run = RunKestrel(
      "/bin/sh",
      {.args = {"-c", script, "sh", KESTREL_TEMPORARY_NAME_SH, dir / "names"}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::vector<std::string> accepted;
  std::string::size_type start = 0, end;
  while ((end = run.out.find('\n', start)) != std::string::npos) {
    accepted.push_back(run.out.substr(start, end - start));
    start = end + 1;
  }
  return accepted;
}

TEST(PackageScripts, TakeForTemporaryNamesExactlyThoseKestrelGives) {
  std::vector<std::string> ours = SomeTemporaryNames();
  std::sort(ours.begin(), ours.end());
  ours.erase(std::unique(ours.begin(), ours.end()), ours.end());
  ASSERT_GE(ours.size(), 280u);
  // Beside each name of ours, near misses: another check character at
  // either end of the check, another random character, upper case, and
  // one character more or less.
  std::vector<std::string> names = ours;
  const auto other = [](char c) {
    return c == 'z' ? '0' : c == '9' ? 'a' : static_cast<char>(c + 1);
  };
  for (const std::string& name : ours) {
    std::string changed = name;
    changed[10] = other(changed[10]);
    names.push_back(changed);
    changed = name;
    changed.back() = other(changed.back());
    names.push_back(changed);
    changed = name;
    changed[9] = other(changed[9]);
    names.push_back(changed);
    changed = name;
    std::transform(changed.begin(), changed.end(), changed.begin(), [](char c) {
      return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
    });
    names.push_back(changed);
    names.push_back(name + "a");
    names.push_back(name.substr(0, name.size() - 1));
  }
  for (const char* name :
       {"", ".k", "kestrel.db", "db.dll", ".kaaaaaaaa", ".kaaaaaaaaaaaaaa",
        "k.aaytnyhj", "..aaytnyhj", ".kaaytnyh*"})
    names.emplace_back(name);

  std::vector<std::string> expected;
  for (const std::string& name : names)
    if (publish::IsTemporaryName(name)) expected.push_back(name);
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(expected, ours);
  // The names that one of the two takes and the other does not.
  std::vector<std::string> accepted = AcceptedByTheScripts(names), differ;
  std::sort(accepted.begin(), accepted.end());
  std::set_symmetric_difference(accepted.begin(), accepted.end(),
                                expected.begin(), expected.end(),
                                std::back_inserter(differ));
  EXPECT_EQ(differ, std::vector<std::string>{})
      << accepted.size() << " taken of " << expected.size();
}

}  // namespace
