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

// The system's own, but with the GUID it is given.
class GivenGuid : public platform::System {
 public:
  platform::Guid NewGuid() override { return guid; }
  platform::Guid guid{};
};

// Every temporary name kestrel can give: its two random characters are
// drawn from 36 each.
std::vector<std::string> EveryTemporaryName() {
  GivenGuid system;
  std::vector<std::string> names;
  for (int first = 0; first < 36; ++first)
    for (int second = 0; second < 36; ++second) {
      system.guid[0] = static_cast<std::uint8_t>(first);
      system.guid[1] = static_cast<std::uint8_t>(second);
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
  const std::vector<std::string> ours = EveryTemporaryName();
  ASSERT_EQ(ours.size(), 1296u);
  // Beside each name of ours, near misses: another check character at
  // either end of the check, another random character, upper case, and
  // one character more or less.
  std::vector<std::string> names = ours;
  const auto other = [](char c) {
    return c == 'z' ? '0' : c == '9' ? 'a' : static_cast<char>(c + 1);
  };
  for (const std::string& name : ours) {
    std::string changed = name;
    changed[4] = other(changed[4]);
    names.push_back(changed);
    changed = name;
    changed.back() = other(changed.back());
    names.push_back(changed);
    changed = name;
    changed[3] = other(changed[3]);
    names.push_back(changed);
    changed = name;
    std::transform(changed.begin(), changed.end(), changed.begin(), [](char c) {
      return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
    });
    names.push_back(changed);
    names.push_back(name + "a");
    names.push_back(name.substr(0, name.size() - 1));
  }
  for (const char* name : {"", ".k", "kestrel.db", "db.dll", ".kaaaaaaaa",
                           "k.aaytnyhj", "..aaytnyhj", ".kaaytnyh*"})
    names.emplace_back(name);

  std::vector<std::string> expected;
  for (const std::string& name : names)
    if (publish::IsTemporaryName(name)) expected.push_back(name);
  ASSERT_EQ(expected, ours);
  // The names that one of the two takes and the other does not.
  std::vector<std::string> accepted = AcceptedByTheScripts(names), differ;
  std::sort(accepted.begin(), accepted.end());
  std::sort(expected.begin(), expected.end());
  std::set_symmetric_difference(accepted.begin(), accepted.end(),
                                expected.begin(), expected.end(),
                                std::back_inserter(differ));
  EXPECT_EQ(differ, std::vector<std::string>{})
      << accepted.size() << " taken of " << expected.size();
}

}  // namespace
