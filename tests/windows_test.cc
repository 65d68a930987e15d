// What only Windows does: how it cuts a path, never inside a double-byte
// character, and how far its files and its engine reach.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "lite/EngineGate.h"
#include "lite/Publish.h"
#include "lite/Trust.h"
#include "lite/ULite.h"
#include "platform/platform.h"
#include "platform/status.h"
#include "platform/win32_path.h"
#include "tests/support.h"

namespace {

using namespace testing_support;

// What is in the user's temporary directory, by name.
std::vector<std::string> TemporaryFiles() {
  char path[MAX_PATH + 1];
  const DWORD length = ::GetTempPathA(sizeof path, path);
  EXPECT_TRUE(length > 0 && length < sizeof path);
  return ListDir(path);
}

// An environment variable set for as long as its owner lives.
class Variable {
 public:
  Variable(const char* name, const std::string& value) : name_(name) {
    ::SetEnvironmentVariableA(name, value.c_str());
  }
  Variable(const Variable&) = delete;
  Variable& operator=(const Variable&) = delete;
  ~Variable() { ::SetEnvironmentVariableA(name_, nullptr); }

 private:
  const char* name_;
};

// A kernel object's handle, closed when its owner goes.
struct HandleCloser {
  void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using Owned = std::unique_ptr<void, HandleCloser>;

// `handle`, owned; empty for either value that means none.
Owned Own(HANDLE handle) {
  return Owned(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

TEST(DirectoryLength, CutsAfterTheLastSeparator) {
  constexpr unsigned kShiftJis = 932;
  struct Case {
    const char* path;
    unsigned code_page;
    std::size_t expected;
  } cases[] = {
      {"C:\\kestrel.exe", 1252, 3},
      {"C:\\Tools\\kestrel.exe", 1252, 9},
      {"C:kestrel.exe", 1252, 2},
      {"kestrel.exe", 1252, 0},
      {"\\\\server\\share\\kestrel.exe", 1252, 15},
      // 0x95 0x5C is one character in Shift-JIS: its second byte is no
      // separator, though it is the byte of "\".
      {"C:\\\x95\x5C\\kestrel.exe", kShiftJis, 6},
      {"C:\\a\x95\x5Ckestrel.exe", kShiftJis, 3},
      {"C:\\a\x95\x5Ckestrel.exe", 1252, 6},  // in a one-byte code page it is
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::DirectoryLengthInCodePage(c.path, c.code_page),
              c.expected)
        << c.path;
}

TEST(ExtendedLengthForm, PrefixesDrivesAndShares) {
  struct Case {
    std::u16string full, expected;
  } cases[] = {
      {u"C:\\d\\kestrel.db", u"\\\\?\\C:\\d\\kestrel.db"},
      {u"\\\\server\\share\\db.dll", u"\\\\?\\UNC\\server\\share\\db.dll"},
      {u"\\\\?\\C:\\d", u"\\\\?\\C:\\d"},
      {u"\\\\.\\pipe\\p", u"\\\\.\\pipe\\p"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::ExtendedLengthForm(c.full), c.expected);
}

// The engine that the program carries opens a database past 260 characters
// through the "\\?\" prefix, also where its UTF-8 form is longer than the
// engine's default limit of 1,040 bytes. (Wine itself stops short of the
// build's 4,096: Linux's limit applies to the path under Wine's prefix.)
TEST(Engine, OpensDatabasesPastMaxPath) {
  const TempDir dir;
  ULite::TLiteKernel engine(testing_support::Real(), dir / "db.dll");
  const ULite::TLiteKernel::Slots& e = engine.Entries;
  ASSERT_NE(e.sqlite3_open, nullptr);
  const auto wide = [](const std::string& utf8) {
    const std::u16string text =
        platform::CodePageToWide("\\\\?\\" + utf8, platform::kCodePageUtf8);
    return std::wstring(text.begin(), text.end());
  };
  struct Case {
    std::string letter;  // UTF-8
    std::size_t bytes;   // of the database's path
  } cases[] = {{"x", 300}, {"\xe8\xaa\x9e", 1300}, {"x", 3000}};  // 語
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // What the case makes, removed by the case: the temporary directory's
    // own cleanup does not reach that far.
    std::vector<std::wstring> made;
    const auto make = [&](const std::string& dir_path) {
      made.push_back(wide(dir_path));
      return ::CreateDirectoryW(made.back().c_str(), nullptr) != 0;
    };
    std::string path = dir / std::to_string(c.bytes);
    ASSERT_TRUE(make(path));
    std::string name;
    for (int i = 0; i < 60; ++i) name += c.letter;
    while (path.size() + 1 + name.size() + 1 + 10 <= c.bytes) {
      path += '\\' + name;
      ASSERT_TRUE(make(path));
    }
    path += '\\' + std::string(c.bytes - path.size() - 1, 'd');
    ASSERT_EQ(path.size(), c.bytes);
    const std::string prefixed = "\\\\?\\" + path;
    sqlite3* db = nullptr;
    EXPECT_EQ(e.sqlite3_open(prefixed.c_str(), &db), 0);
    EXPECT_EQ(
        e.sqlite3_exec(db, "CREATE TABLE t(x);", nullptr, nullptr, nullptr), 0);
    e.sqlite3_close(db);
    const std::wstring file = wide(path);
    WIN32_FILE_ATTRIBUTE_DATA data;
    EXPECT_TRUE(
        ::GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data) &&
        data.nFileSizeLow > 0);
    ::DeleteFileW(file.c_str());
    for (auto at = made.rbegin(); at != made.rend(); ++at)
      EXPECT_TRUE(::RemoveDirectoryW(at->c_str()));
  }
}

std::string WithByteFlipped(std::string bytes, std::size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
  return bytes;
}

// `bytes` with one letter of the last occurrence of `name` changed: in the
// engine, the import of that function by a name that does not exist.
std::string WithNameChanged(std::string bytes, const std::string& name) {
  const std::size_t at = bytes.rfind(name);
  EXPECT_NE(at, std::string::npos) << name;
  if (at != std::string::npos) bytes[at + 2] = 'X';
  return bytes;
}

// The offset of the PE header in the engine image.
std::size_t PeHeader(const std::string& image) {
  std::uint32_t pe = 0;
  std::memcpy(&pe, image.data() + 60, sizeof pe);
  return pe;
}

// The 16-bit field at `at` of `image`.
std::uint16_t Field16(const std::string& image, std::size_t at) {
  std::uint16_t value = 0;
  std::memcpy(&value, image.data() + at, sizeof value);
  return value;
}

// The offset of the image's data directories, after the optional header's
// fields: 112 bytes of them in a 64-bit file (PE32+), 96 in a 32-bit one.
std::size_t DataDirectories(const std::string& image) {
  const std::size_t optional_header = PeHeader(image) + 24;
  constexpr std::uint16_t kPe32Plus = 0x20b;
  return optional_header +
         (Field16(image, optional_header) == kPe32Plus ? 112 : 96);
}

// The little-endian number of `Width` bytes at `at` of `bytes`.
template <typename Width>
Width At(const std::string& bytes, std::size_t at) {
  Width value = 0;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

// Where in the engine image the address `rva` of its loaded image lies.
std::size_t OffsetOf(const std::string& image, std::uint32_t rva) {
  const std::size_t pe = PeHeader(image);
  const std::size_t sections = pe + 24 + At<std::uint16_t>(image, pe + 20);
  for (unsigned i = 0; i < At<std::uint16_t>(image, pe + 6); ++i) {
    const std::size_t section = sections + std::size_t{40} * i;
    const auto address = At<std::uint32_t>(image, section + 12);
    const auto size = std::max(At<std::uint32_t>(image, section + 8),
                               At<std::uint32_t>(image, section + 16));
    if (rva >= address && rva - address < size)
      return rva - address + At<std::uint32_t>(image, section + 20);
  }
  ADD_FAILURE() << "no section holds " << rva;
  return 0;
}

// The offset of data directory `n` of the engine image.
std::size_t DataDirectory(const std::string& image, unsigned n) {
  return OffsetOf(image, At<std::uint32_t>(image, DataDirectories(image) +
                                                      std::size_t{8} * n));
}

// `bytes` with the first function that the engine imports from its first
// library imported instead by `ordinal`, which that library lacks.
std::string WithImportByOrdinal(std::string bytes, std::uint16_t ordinal) {
  const std::size_t lookup =
      OffsetOf(bytes, At<std::uint32_t>(bytes, DataDirectory(bytes, 1)));
  // A lookup entry is as wide as an address, its top bit the ordinal flag.
  if (sizeof(void*) == 8) {
    const std::uint64_t by_ordinal = std::uint64_t{1} << 63 | ordinal;
    std::memcpy(bytes.data() + lookup, &by_ordinal, sizeof by_ordinal);
  } else {
    const std::uint32_t by_ordinal = std::uint32_t{1} << 31 | ordinal;
    std::memcpy(bytes.data() + lookup, &by_ordinal, sizeof by_ordinal);
  }
  return bytes;
}

// `bytes` with the engine's export `name` leading to its first function.
std::string WithExportOfTheFirst(std::string bytes, const std::string& name) {
  const std::size_t exports = DataDirectory(bytes, 0);
  const std::size_t names =
      OffsetOf(bytes, At<std::uint32_t>(bytes, exports + 32));
  const std::size_t ordinals =
      OffsetOf(bytes, At<std::uint32_t>(bytes, exports + 36));
  for (std::uint32_t i = 0; i < At<std::uint32_t>(bytes, exports + 24); ++i) {
    const std::size_t at =
        OffsetOf(bytes, At<std::uint32_t>(bytes, names + std::size_t{4} * i));
    if (bytes.compare(at, name.size() + 1, name.c_str(), name.size() + 1) ==
        0) {
      const std::size_t ordinal = ordinals + std::size_t{2} * i;
      bytes[ordinal] = '\0';
      bytes[ordinal + 1] = '\0';
      return bytes;
    }
  }
  ADD_FAILURE() << "no export " << name;
  return bytes;
}

// The engine that the program carries is recognised whatever its stamp,
// and only when every other byte is its own.
TEST(CarriedEngine, HeldWhateverItsStampButNotWithAnyOtherByteChanged) {
  const TempDir dir;
  const std::string image = EngineImage();
  const std::size_t stamp = image.size() - ULite::kStampDistance;
  std::string stamped = image;
  for (std::size_t i = 0; i < 16; ++i) stamped[stamp + i] = '\xA5';
  const struct {
    const char* what;
    std::string bytes;
    bool held;
  } cases[] = {
      {"the image", image, true},
      {"another stamp", stamped, true},
      {"its first byte", WithByteFlipped(image, 0), false},
      {"its time stamp, which the loader ignores",
       WithByteFlipped(image, PeHeader(image) + 8), false},
      {"a byte of its code", WithByteFlipped(image, image.size() / 3), false},
      {"the byte before the stamp", WithByteFlipped(image, stamp - 1), false},
      {"the byte after the stamp", WithByteFlipped(image, stamp + 16), false},
      {"its last byte", WithByteFlipped(image, image.size() - 1), false},
      {"a byte more", image + '\0', false},
      {"a byte less", image.substr(0, image.size() - 1), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = dir / ("db-" + std::to_string(++n) + ".dll");
    WriteFile(path, c.bytes);
    const platform::EngineFile file =
        ULite::OpenEngineFile(path, testing_support::Real());
    ASSERT_TRUE(file.trusted()) << c.what;
    EXPECT_EQ(ULite::HoldsCarriedEngine(file), c.held) << c.what;
  }
}

// Which engine files are tried first, in a child run of this executable,
// and which of them load. A trial child adds a line to the file that
// KESTREL_TEST_TRIALS names (tests/trial_main.cc).
class EngineGate : public ::testing::Test {
 protected:
  EngineGate() {
    ::SetEnvironmentVariableA("KESTREL_TEST_TRIALS", trials.c_str());
  }
  ~EngineGate() override {
    ::SetEnvironmentVariableA("KESTREL_TEST_TRIALS", nullptr);
  }
  std::string Trials() const { return Exists(trials) ? ReadFile(trials) : ""; }
  // The UID that `bytes` hold as an engine file.
  static std::string StampOf(const std::string& bytes) {
    if (bytes.size() < ULite::kStampDistance) return ULite::kFailureUID;
    std::array<std::uint8_t, 16> stamp;
    std::memcpy(stamp.data(),
                bytes.data() + bytes.size() - ULite::kStampDistance,
                stamp.size());
    return ULite::FormatUID(stamp);
  }

  TempDir dir;
  std::string trials = dir / "trials.log";
};

TEST_F(EngineGate, TheCarriedEngineLoadsAtOnceAndAHealthyOtherAfterATrial) {
  const std::string path = dir / "db.dll";
  {
    const ULite::TLiteKernel first(testing_support::Real(),
                                   path);  // writes db.dll
    EXPECT_TRUE(first.Handle.loaded());
  }
  {
    const ULite::TLiteKernel second(testing_support::Real(), path);
    EXPECT_TRUE(second.Handle.loaded());
  }
  EXPECT_EQ(Trials(), "");
  const std::string written = ReadFile(path);
  ASSERT_TRUE(IsStampedImage(written));

  // Libraries that the loader takes as it takes the engine, but that are
  // not byte for byte the engine this build carries.
  const std::size_t optional_header = PeHeader(written) + 24;
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"a byte of its padding changed",
       WithByteFlipped(written, written.size() - 1)},
      {"its header's checksum changed",
       WithByteFlipped(written, optional_header + 64)},
      {"without the zeros after its last section",
       written.substr(0, written.size() - 4096 + ULite::kStampDistance)},
  };
  std::string expected_trials;
  const std::vector<std::string> temporary = TemporaryFiles();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string other = dir / std::to_string(++n) + "\\db.dll";
    MakeDirectory(dir / std::to_string(n));
    WriteFile(other, c.bytes);
    const ULite::TLiteKernel kernel(testing_support::Real(), other);
    EXPECT_TRUE(kernel.Handle.loaded());
    EXPECT_NE(kernel.Entries.sqlite3_open, nullptr);
    EXPECT_EQ(testing_support::ReadUID(other), StampOf(c.bytes));
    EXPECT_EQ(ReadFile(other), c.bytes);
    expected_trials += "trial 0\n";
    EXPECT_EQ(Trials(), expected_trials);
    // The trial's database was made beside the file, and is gone.
    EXPECT_EQ(ListDir(dir / std::to_string(n)),
              std::vector<std::string>{"db.dll"});
  }
  EXPECT_EQ(TemporaryFiles(), temporary);
}

// The trial's child holds only the handles it was given, not another that
// this process lets inherit; it passes once it has ended, though a process
// it started still holds its output; and that process ends with the trial.
TEST_F(EngineGate, ATrialChildHoldsOnlyItsOwnAndTakesWhatItStartedAlong) {
  SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
  const Owned log = Own(
      ::CreateFileA(trials.c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    &inherited, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(log);
  char value[32];
  std::snprintf(value, sizeof value, "%llx",
                static_cast<unsigned long long>(
                    reinterpret_cast<std::uintptr_t>(log.get())));
  const std::string image = EngineImage();
  const std::string path = dir / "other\\db.dll";
  MakeDirectory(dir / "other");
  // Not the carried engine in one byte of its padding: tried first.
  WriteFile(path, WithByteFlipped(image, image.size() - 1));
  {
    const Variable handle("KESTREL_TEST_HANDLE", value);
    const Variable grandchild("KESTREL_TEST_GRANDCHILD", "1");
    const ULite::TLiteKernel kernel(testing_support::Real(), path);
    EXPECT_TRUE(kernel.Handle.loaded());
  }
  const std::string said = Trials();
  const std::string expected = "trial 0\nhandle not held\ngrandchild ";
  ASSERT_EQ(said.substr(0, expected.size()), expected) << said;
  const unsigned long pid = std::stoul(said.substr(expected.size()));
  ASSERT_NE(pid, 0ul) << said;
  // Gone, or ended and still known to somebody.
  const Owned lingering = Own(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (lingering) {
    EXPECT_EQ(::WaitForSingleObject(lingering.get(), 0), WAIT_OBJECT_0);
  }
}

// A db.dll that the other Windows build wrote (the x86 build's beside the
// x86-64 build, or the other way round) is a library of the other width,
// which no process of this build can load. Its trial refuses it: the child
// ends by itself, as soon as it has looked at the file, rather than being
// ended when the trial's time is up (a child ended so writes no line). The
// UID is still the file's stamp, and nothing is loaded or left.
TEST_F(EngineGate, TheOtherWindowsBuildsEngineIsRefusedAtOnceByItsTrial) {
  const std::string other_engine = KESTREL_OTHER_WIDTH_ENGINE;
  if (other_engine.empty())
    GTEST_SKIP() << "no engine of the other Windows build: its MinGW-w64 "
                    "compiler was missing when this build was configured "
                    "(scripts/install-deps windows)";
  std::string written = ReadFile(other_engine);
  const std::string image = EngineImage();
  constexpr std::size_t kMachine = 4;  // after the signature "PE\0\0"
  ASSERT_NE(Field16(written, PeHeader(written) + kMachine),
            Field16(image, PeHeader(image) + kMachine))
      << "the other build's engine is of this build's width";
  // Stamped as the other build stamps it, with 16 bytes of its own.
  const std::size_t stamp = written.size() - ULite::kStampDistance;
  for (std::size_t i = 0; i < 16; ++i)
    written[stamp + i] = static_cast<char>(0x31 + 7 * i);
  const std::vector<std::string> temporary = TemporaryFiles();
  const std::string path = dir / "other\\db.dll";
  MakeDirectory(dir / "other");
  WriteFile(path, written);
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    const ULite::TLiteKernel kernel(testing_support::Real(), path);
    EXPECT_FALSE(kernel.Handle.loaded());
    EXPECT_EQ(kernel.Entries.sqlite3_open, nullptr);
    EXPECT_FALSE(LibraryIsLoaded(path));
    EXPECT_EQ(testing_support::ReadUID(path), StampOf(written));
    EXPECT_NE(testing_support::ReadUID(path), ULite::kFailureUID);
  }
  // Tried on each run, and refused by the child itself each time.
  EXPECT_EQ(Trials(), "trial 1\ntrial 1\n");
  EXPECT_EQ(ReadFile(path), written);
  EXPECT_EQ(ListDir(dir / "other"), std::vector<std::string>{"db.dll"});
  EXPECT_EQ(TemporaryFiles(), temporary);
}

// Whatever a damaged file does to the process that loads it happens to the
// trial's child alone: the file is not loaded, and its UID is still read.
TEST_F(EngineGate, DamagedFilesAreNeverLoaded) {
  const std::string image = EngineImage();
  const std::size_t directories = DataDirectories(image);
  // The image with one directory's address far outside it.
  const auto moved = [&](std::size_t directory) {
    std::string bytes = image;
    const std::uint32_t outside = 0x7fff0000;
    std::memcpy(bytes.data() + directories + 8 * directory, &outside,
                sizeof outside);
    return bytes;
  };
  const auto fixture = [](const char* name) {
    return ReadFile(std::string(KESTREL_FIXTURES) + "/" + name + ".dll");
  };
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"cut in half", image.substr(0, image.size() / 2)},
      {"cut after its headers", image.substr(0, 1024)},
      {"exports outside the image", moved(0)},
      {"imports outside the image", moved(1)},
      {"an import renamed that opening a database calls",
       WithNameChanged(image, "GetSystemInfo")},
      {"an import renamed that only writing a file calls",
       WithNameChanged(image, "FlushFileBuffers")},
      {"an import by an ordinal that its library lacks",
       WithImportByOrdinal(image, 0xfff0)},
      // It makes the whole database, then fails as it frees an error text.
      {"an engine whose sqlite3_free is another function",
       WithExportOfTheFirst(image, "sqlite3_free")},
      {"a library that crashes as it loads", fixture("crash_on_load")},
      {"a library that never finishes loading", fixture("hang_on_load")},
      {"a library that prints as it loads", fixture("print_on_load")},
      {"an engine that crashes opening a database", fixture("crash_in_open")},
  };
  const std::vector<std::string> temporary = TemporaryFiles();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir / std::to_string(++n) + "\\db.dll";
    MakeDirectory(dir / std::to_string(n));
    WriteFile(path, c.bytes);
    const ULite::TLiteKernel kernel(testing_support::Real(), path);
    EXPECT_FALSE(kernel.Handle.loaded());
    EXPECT_EQ(kernel.Entries.sqlite3_open, nullptr);
    EXPECT_FALSE(LibraryIsLoaded(path));
    EXPECT_EQ(testing_support::ReadUID(path), StampOf(c.bytes));
    EXPECT_EQ(ReadFile(path), c.bytes);
    // Whatever the child did to it, the trial's database is gone, removed
    // once the child was.
    EXPECT_EQ(ListDir(dir / std::to_string(n)),
              std::vector<std::string>{"db.dll"});
  }
  EXPECT_EQ(TemporaryFiles(), temporary);
}

// The process's current directory, set for as long as its owner lives.
class CurrentDirectory {
 public:
  explicit CurrentDirectory(const std::string& path) {
    const DWORD length = ::GetCurrentDirectoryA(sizeof before_, before_);
    EXPECT_TRUE(length > 0 && length < sizeof before_);
    EXPECT_TRUE(::SetCurrentDirectoryA(path.c_str()));
  }
  CurrentDirectory(const CurrentDirectory&) = delete;
  CurrentDirectory& operator=(const CurrentDirectory&) = delete;
  ~CurrentDirectory() { ::SetCurrentDirectoryA(before_); }

 private:
  char before_[MAX_PATH] = {};
};

// What a trial's child makes by a relative name lands in a directory made
// for it beside the engine file, never in the caller's current directory,
// and goes with the trial: files, a read-only one, a directory and what is
// in it. The fixture says where it made them.
TEST_F(EngineGate, WhatAChildMakesByARelativeNameGoesWithTheTrial) {
  const TempDir callers;
  const CurrentDirectory in(callers.path());
  const std::string installed = dir / "installed";
  MakeDirectory(installed);
  const std::string path = installed + "\\db.dll";
  WriteFile(path,
            ReadFile(std::string(KESTREL_FIXTURES) + "/write_relative.dll"));
  {
    const ULite::TLiteKernel kernel(testing_support::Real(), path);
    EXPECT_FALSE(kernel.Handle.loaded());
  }
  const std::string said = Trials();
  const std::string made_in = "made in " + installed + "\\.k";
  ASSERT_EQ(said.substr(0, made_in.size()), made_in) << said;
  const std::string workdir = said.substr(8, said.find('\n') - 8);
  EXPECT_EQ(said.substr(said.find('\n') + 1), "trial 1\n");
  EXPECT_FALSE(Exists(workdir)) << workdir;
  EXPECT_EQ(ListDir(installed), std::vector<std::string>{"db.dll"});
  EXPECT_EQ(ListDir(callers.path()), std::vector<std::string>{});
}

// A working directory that is there already is somebody else's: no child
// is started in it, and it stays as it was.
TEST(ChildProcesses, AreStartedInNoWorkingDirectoryThatIsThereAlready) {
  const TempDir dir;
  const std::string path = dir / "db.dll";
  WriteFile(path, EngineImage());
  const platform::EngineFile file =
      ULite::OpenEngineFile(path, testing_support::Real());
  ASSERT_TRUE(file.trusted());
  const std::string taken =
      dir / publish::NewTemporaryName(testing_support::Real());
  MakeDirectory(taken);
  WriteFile(taken + "\\kept", "somebody else's");
  EXPECT_FALSE(platform::StartChild(
      testing_support::Real(), ULite::TrialChild, file, dir / "database", taken,
      std::chrono::seconds(10), std::chrono::seconds(10)));
  EXPECT_EQ(ReadFile(taken + "\\kept"), "somebody else's");
}

// A process whose command line ends in a trial child's mark is such a
// child only when the mark names a section that it inherited and whose
// token it repeats: with any other, it runs as it always does.
TEST(ChildMark, NamingAnythingButItsOwnSectionIsANormalRun) {
  const TempDir dir;
  const std::string log = dir / "trials.log";
  const Variable trials("KESTREL_TEST_TRIALS", log);
  SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
  // A section whose first 16 bytes are `token`, the rest zeros.
  const auto section = [&](bool inheritable, std::uint8_t token) {
    Owned made(::CreateFileMappingW(INVALID_HANDLE_VALUE,
                                    inheritable ? &inherited : nullptr,
                                    PAGE_READWRITE, 0, 4096, nullptr));
    void* view = ::MapViewOfFile(made.get(), FILE_MAP_WRITE, 0, 0, 0);
    EXPECT_NE(view, nullptr);
    if (view != nullptr) {
      std::memset(view, token, 16);
      ::UnmapViewOfFile(view);
    }
    return made;
  };
  const std::string marked_token(32, 'a');  // the bytes 0xaa
  WriteFile(log, "");
  struct Case {
    const char* what;
    Owned named;
  } cases[] = {
      {"a section that holds another token", section(true, 0x55)},
      {"a section that holds the token but was not inherited",
       section(false, 0xaa)},
      {"a file",
       Own(::CreateFileA(log.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr))},
  };
  const Owned nothing = Own(::CreateFileA(
      "NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
      &inherited, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(nothing);
  char exe[MAX_PATH];
  const DWORD length = ::GetModuleFileNameA(nullptr, exe, sizeof exe);
  ASSERT_TRUE(length > 0 && length < sizeof exe);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.named);
    char mark[96];
    std::snprintf(mark, sizeof mark, " kestrel-trial:%016llx:%s",
                  static_cast<unsigned long long>(
                      reinterpret_cast<std::uintptr_t>(c.named.get())),
                  marked_token.c_str());
    // As a test run that runs no test.
    std::string command =
        "\"" + std::string(exe) + "\" --gtest_filter=-*" + mark;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdOutput = startup.hStdError = nothing.get();
    PROCESS_INFORMATION started = {};
    ASSERT_TRUE(::CreateProcessA(exe, command.data(), nullptr, nullptr, TRUE,
                                 CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                                 &started));
    const Owned process(started.hProcess);
    const Owned thread(started.hThread);
    ASSERT_EQ(::WaitForSingleObject(process.get(), 60000), WAIT_OBJECT_0);
    DWORD status = 1;
    EXPECT_TRUE(::GetExitCodeProcess(process.get(), &status));
    EXPECT_EQ(status, 0ul);
    EXPECT_EQ(ReadFile(log), "");  // no trial line
  }
}

// A private file made aside is made new and kept from the sweep while it
// lives; the engine opens it by its path meanwhile, as it opens a database;
// and when it goes it is removed, but only while its name still leads to
// it: what has taken its name since is somebody else's.
TEST(AsideFile, PrivateHeldWhileItLivesAndRemovedOnlyWhileItsNameIsItsOwn) {
  const TempDir dir;
  const std::string in = dir.path() + "\\";
  std::string name;
  {
    const std::optional<publish::AsideFile> aside =
        publish::AsideFile::Private(in, testing_support::Real());
    ASSERT_TRUE(aside);
    const std::string path = aside->path();
    name = path.substr(in.size());
    EXPECT_TRUE(publish::IsTemporaryName(name)) << path;
    platform::File again;
    EXPECT_EQ(testing_support::Real().CreatePrivate(path, again).kind(),
              platform::Status::Kind::kExists);  // taken
    // As the engine opens it: sharing reading and writing, not deletion.
    const Owned engine =
        Own(::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_TRUE(engine);
    // Empty, it would be a leftover of ours if nobody held it.
    publish::SweepLeftovers(dir / "db.dll", ULite::CarriedContent,
                            testing_support::Real());
    EXPECT_TRUE(Exists(path));
  }
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{});

  const std::string moved = dir / "moved";
  {
    const std::optional<publish::AsideFile> aside =
        publish::AsideFile::Private(in, testing_support::Real());
    ASSERT_TRUE(aside);
    name = aside->path().substr(in.size());
    ASSERT_TRUE(::MoveFileA(aside->path().c_str(), moved.c_str()));
    WriteFile(aside->path(), "somebody else's");
  }
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{name, "moved"}));
  EXPECT_EQ(ReadFile(dir / name), "somebody else's");
}

// The file operations of an installation work on both sides of the
// lengths where the ANSI calls give out (248 bytes for a directory, 260
// for a file) and past them: publishing, reading the stamp, loading the
// engine, sweeping a leftover.
TEST(LongPaths, FilesWorkOnBothSidesOfTheAnsiLimits) {
  const TempDir dir;
  const std::string image = EngineImage();
  const platform::Bytes piece(
      reinterpret_cast<const std::uint8_t*>(image.data()), image.size());
  for (const std::size_t length :
       {230u, 240u, 247u, 248u, 249u, 252u, 253u, 259u, 260u, 300u}) {
    // A directory path of `length` bytes; "\db.dll" makes the file's 7 more.
    std::string path = dir / std::to_string(length);
    std::vector<std::string> above;  // the directories above `path`
    while (path.size() < length) {
      above.push_back(path);
      // Never fewer than two bytes left for the last name and its "\".
      const std::size_t left = length - path.size();
      const std::size_t name =
          left <= 61 ? left - 1 : std::min<std::size_t>(60, left - 3);
      path += '\\' + std::string(name, 'd');
    }
    SCOPED_TRACE(length);
    ASSERT_EQ(path.size(), length);
    ASSERT_TRUE(platform::CreateDirectories(path));
    const std::string library = path + "\\db.dll";
    EXPECT_EQ(publish::CreateFileOnce(library, std::span(&piece, 1),
                                      testing_support::Real()),
              publish::CreateOutcome::kCreated);
    EXPECT_TRUE(platform::FileExists(library));
    EXPECT_EQ(publish::CreateFileOnce(library, std::span(&piece, 1),
                                      testing_support::Real()),
              publish::CreateOutcome::kAlreadyThere);
    {
      const platform::EngineFile engine =
          ULite::OpenEngineFile(library, testing_support::Real());
      EXPECT_TRUE(engine.trusted());
      std::array<std::uint8_t, 16> stamp{};
      EXPECT_TRUE(engine.Read(engine.size() - ULite::kStampDistance, stamp));
      EXPECT_TRUE(engine.Load().loaded());
    }
    EXPECT_TRUE(platform::Library::Load(library).loaded());

    platform::System& files = testing_support::Real();
    const std::string leftover =
        path + "\\" + publish::NewTemporaryName(testing_support::Real());
    platform::File made;
    ASSERT_TRUE(files.CreateNew(leftover, made).ok());
    made.Close();
    publish::SweepLeftovers(library, ULite::CarriedContent,
                            testing_support::Real());
    EXPECT_TRUE(files.ListDirectory(path + "\\") ==
                std::vector<std::string>{"db.dll"});

    // The temporary directory's own cleanup does not reach that far.
    EXPECT_TRUE(platform::RemoveFile(testing_support::Real(), library));
    above.push_back(path);
    std::reverse(above.begin(), above.end());  // the deepest first
    for (const std::string& directory : above) {
      const std::u16string wide =
          platform::ExtendedLengthForm(platform::NarrowToWide(directory));
      EXPECT_TRUE(
          ::RemoveDirectoryW(reinterpret_cast<const wchar_t*>(wide.c_str())))
          << directory;
    }
  }
}

// A name of ours is not enough: another name, anybody who has the file
// open (and so anybody who holds a lock on it) or content the program
// never writes keeps it.
TEST(LeftoverSweep, RemovesOnlyWhatItCanProveAKilledRunLeft) {
  TempDir dir;
  const std::string beside = dir / "db.dll";
  const std::string zeros(4096, '\0');
  struct Case {
    const char* what;
    std::string content;
    bool other_name;
    bool held_open;
    bool kept;
  } cases[] = {
      {"zeros: a leftover whose data never reached the disk", zeros, false,
       false, false},
      {"the start of the library", EngineImage().substr(0, 50000), false, false,
       false},
      {"zeros with another name too", zeros, true, false, true},
      {"zeros that somebody has open", zeros, false, true, true},
      {"a text that starts like a library", "MZ a person's notes", false, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path =
        dir / publish::NewTemporaryName(testing_support::Real());
    WriteFile(path, c.content);
    const std::string other = dir / "elsewhere";
    if (c.other_name) {
      ASSERT_TRUE(::CreateHardLinkA(other.c_str(), path.c_str(), nullptr));
    }
    HANDLE open = INVALID_HANDLE_VALUE;
    if (c.held_open) {
      open =
          ::CreateFileA(path.c_str(), GENERIC_READ,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(open, INVALID_HANDLE_VALUE);
    }
    publish::SweepLeftovers(beside, ULite::CarriedContent,
                            testing_support::Real());
    EXPECT_EQ(Exists(path), c.kept);
    if (open != INVALID_HANDLE_VALUE) ::CloseHandle(open);
    if (c.other_name) {
      EXPECT_TRUE(platform::RemoveFile(testing_support::Real(), other));
    }
    if (c.other_name || c.held_open) {
      // What alone kept it is gone.
      publish::SweepLeftovers(beside, ULite::CarriedContent,
                              testing_support::Real());
      EXPECT_FALSE(Exists(path));
    }
    EXPECT_TRUE(platform::RemoveFile(testing_support::Real(), path));
  }
}

// A file call that fails says which, on what and why, in the system's own
// code: a taken name and a missing directory, which a caller can tell
// apart from any other failure.
TEST(FilePrimitives, AFailureCarriesTheSystemsCause) {
  const TempDir dir;
  platform::System& files = testing_support::Real();
  const std::string from = dir / "from";
  const std::string to = dir / "to";
  WriteFile(from, "from");
  WriteFile(to, "to");
  const std::string missing = dir / "missing\\file";
  platform::File made;
  using Kind = platform::Status::Kind;
  const struct {
    const char* what;
    std::function<platform::Status()> call;
    Kind kind;
    std::vector<int> codes;  // the system may give any of these
    std::string path;
  } cases[] = {
      {"a move onto a name that is taken",
       [&] { return files.MoveNoReplace(from, to); },
       Kind::kExists,
       {ERROR_ALREADY_EXISTS, ERROR_FILE_EXISTS},
       from + " -> " + to},
      {"a new file where one is",
       [&] { return files.CreateNew(to, made); },
       Kind::kExists,
       {ERROR_FILE_EXISTS, ERROR_ALREADY_EXISTS},
       to},
      {"a new file in a missing directory",
       [&] { return files.CreateNew(missing, made); },
       Kind::kNotFound,
       {ERROR_PATH_NOT_FOUND},
       missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const platform::Status status = c.call();
    EXPECT_EQ(status.kind(), c.kind);
    EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), status.code()),
              c.codes.end())
        << status.code();
    EXPECT_EQ(status.path(), c.path);
    // What a report would show: the path and the system's code.
    const std::string text = status.ToString();
    EXPECT_NE(text.find(c.path), std::string::npos) << text;
    EXPECT_NE(text.find("(error " + std::to_string(status.code()) + ")"),
              std::string::npos)
        << text;
    EXPECT_FALSE(made.valid());
  }
  // Nothing was replaced or moved away.
  EXPECT_EQ(ReadFile(from), "from");
  EXPECT_EQ(ReadFile(to), "to");
}

}  // namespace

namespace {

// A run that has just published the engine file may still hold it open for
// writing, sharing nothing: the next opener waits for it to let go, two
// seconds at most, and then goes on without it.
TEST(EngineFileOpen, WaitsForAWriterThatHoldsItWithoutSharing) {
  const TempDir dir;
  const std::string path = dir / "db.dll";
  WriteFile(path, "bytes");
  const auto hold = [&path] {
    return ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  };

  // Let go a moment after the opener began to wait: it opens the file.
  HANDLE held = hold();
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::thread letting_go([held] {
    ::Sleep(100);
    ::CloseHandle(held);
  });
  EXPECT_TRUE(ULite::OpenEngineFile(path, testing_support::Real()).open());
  letting_go.join();

  // Never let go: it waits in vain, for RetryWhile's time.
  held = hold();
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  CountedWaits counted;
  EXPECT_FALSE(ULite::OpenEngineFile(path, counted).open());
  EXPECT_EQ(counted.slept, platform::kWaitLimit);
  ::CloseHandle(held);

  // Nobody holds it now: it opens.
  EXPECT_TRUE(ULite::OpenEngineFile(path, testing_support::Real()).open());
}

// Nothing else is waited for: a file that others read, or that is not
// there, is judged at once.
TEST(EngineFileOpen, WaitsForNothingButAWriterThatSharesNothing) {
  const TempDir dir;
  const std::string path = dir / "db.dll";
  WriteFile(path, "bytes");
  const Owned reading =
      Own(::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(reading);
  const struct {
    const char* what;
    std::string path;
    bool opens;
  } cases[] = {
      {"a file another process reads", path, true},
      {"no file", dir / "none.dll", false},
  };
  for (const auto& c : cases) {
    CountedWaits counted;
    EXPECT_EQ(ULite::OpenEngineFile(c.path, counted).open(), c.opens) << c.what;
    EXPECT_EQ(counted.slept.count(), 0) << c.what;
  }
}

}  // namespace
