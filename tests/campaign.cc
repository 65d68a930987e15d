/*
 * Sets up and judges the end-to-end tests of first runs. A test makes an installation, runs the
 * program there, perhaps with system calls made to fail, and then asks what is left and whether
 * healthy runs recover. The checks return an empty string for success and a description of the
 * first failure otherwise, and the recovery check includes the damage check.
 */
#include "tests/campaign.h"

#include <unistd.h>

#include <exception>
#include <stdexcept>

#include "lite/ULite.h"
#include "tests/process_posix.h"

namespace testing_support {

namespace {

bool IsOurs(const std::string& name) {
  return name == "kestrel" || name == "db.dll" || name == "kestrel.db";
}

}  // namespace

const Filesystem kUsualFilesystem = {
    "usual",
    {"openat", "writev", "pwrite64", "fdatasync", "fsync", "linkat",
     "renameat2"},
    {}};
const Filesystem kWithoutANoReplaceMove = {
    "without a no-replace move",
    {"openat", "writev", "pwrite64", "fdatasync", "fsync", "rename"},
    {"renameat2", "link", "linkat"}};

std::vector<std::string> Simulate(const Filesystem& fs) {
  std::vector<std::string> args;
  // Each call adds two arguments, so three failing calls give six. The errors are those Linux
  // gives where a filesystem lacks the feature: EINVAL for an unsupported renameat2 flag, EPERM
  // for hard links.
  for (const std::string& call : fs.failing)
    args.insert(args.end(),
                {"-e", "inject=" + call + ":error=" +
                           (call == "renameat2" ? "EINVAL" : "EPERM")});
  return args;
}

std::string AnotherBuildOfTheEngine() {
  std::string engine = StampedEngine();
  // The explicit length keeps the embedded zero bytes: three 4-byte words (name size 4, descriptor
  // size 20, type 3) and the 4-byte name make 16.
  const std::string note("\x04\0\0\0\x14\0\0\0\x03\0\0\0GNU\0", 16);
  const std::size_t at = engine.find(note);
  if (at == std::string::npos)
    throw std::runtime_error("the engine carries no build-id note");
  // The build ID starts right after the note's name; XOR with a nonzero value is sure to change
  // its first byte.
  engine[at + note.size()] ^= 0x5a;
  return engine;
}

Installation::Installation() { CopyExecutable(KESTREL_EXE, exe()); }

Installation::Installation(const std::string& parent) : dir(parent) {
  CopyExecutable(KESTREL_EXE, exe());
}

std::vector<std::string> Installation::Strays() const {
  std::vector<std::string> strays;
  for (const std::string& name : ListDir(dir.path()))
    if (!IsOurs(name)) strays.push_back(name);
  return strays;
}

// The try block spans the whole body, so a file or query that throws is reported as damage too.
std::string Damage(const Installation& at) try {
  if (Exists(at.library())) {
    const std::string written = ReadFile(at.library());
    if (!IsStampedImage(written))
      return "db.dll is not the whole stamped image (" +
             std::to_string(written.size()) + " bytes)";
  }
  if (Exists(at.database())) {
    // The expected values are text, so rowid is an ordinary column here, and oid orders by
    // SQLite's integer row key.
    const Rows keys =
        Query(at.database(), "SELECT rowid FROM meta ORDER BY oid");
    const Rows expected{{"me"},    {"generator"}, {"version"},
                        {"build"}, {"uuid"},      {"db.uuid"}};
    if (keys != expected)
      return "kestrel.db holds " + std::to_string(keys.size()) + " meta rows";
    if (Query(at.database(), "PRAGMA integrity_check") != Rows{{"ok"}})
      return "kestrel.db fails its integrity check";
  }
  return {};
} catch (const std::exception& e) {
  return e.what();
}

std::string Recovery(const Installation& at) {
  const RunResult first = RunKestrel(at.exe());
  const RunResult second = RunKestrel(at.exe());
  const std::string uid = testing_support::ReadUID(at.library());
  if (first.status != 0 || second.status != 0) return "a healthy run failed";
  // Checked before the reports, which could otherwise agree on the failure UID.
  if (uid == ULite::kFailureUID)
    return "no installation UID after healthy runs";
  if (first.out != Report(uid) || second.out != Report(uid))
    return "healthy runs disagree on the UID";
  if (std::string damage = Damage(at); !damage.empty()) return damage;
  if (!HoldsUID(at.database(), uid))
    return "the database does not hold the UID";
  return {};
}

bool StraceWorks() {
  // Probed once per process; the trial run matters because tracing can be forbidden even where
  // strace is installed.
  static const bool works =
      ::access(kStrace, X_OK) == 0 &&
      RunKestrel(kStrace, {.args = {"-qq", "-o", "/dev/null", "/bin/true"}})
              .status == 0;
  return works;
}

}  // namespace testing_support
