// Helpers shared by the tests: temporary directories, files, and reading
// databases through the engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lite/ULite.h"
#include "platform/bytes.h"
#include "platform/platform.h"

namespace testing_support {

// A fresh directory, removed with everything in it when the owner goes.
class TempDir {
 public:
  TempDir();
  // A fresh directory inside `parent`.
  explicit TempDir(const std::string& parent);
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }
  // `name` inside the directory; "/" in it separates directories.
  std::string operator/(const std::string& name) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
bool Exists(const std::string& path);  // any kind of entry
void MakeDirectory(const std::string& path);
std::vector<std::string> ListDir(const std::string& dir);
void CopyExecutable(const std::string& from, const std::string& to);

// The real system, for what the tests do not fake.
platform::System& Real();

// The installation UID stamped into the engine library file at `path`,
// opened and judged by the trust rule; kFailureUID when it cannot be read.
std::string ReadUID(const std::string& path);

// The real system, but its waits only counted, not waited.
class CountedWaits : public platform::System {
 public:
  void Sleep(std::chrono::milliseconds time) override { slept += time; }
  std::chrono::milliseconds slept{0};
};

// The engine image that the program carries, as the bytes it writes out.
std::string EngineImage();

// Whether `written` is the engine image but for its 16 stamp bytes.
bool IsStampedImage(const std::string& written);

// The engine image with the stamp that a first run could have given it.
std::string StampedEngine();

// Whether the library file at `path` is loaded in this process.
bool LibraryIsLoaded(const std::string& path);

// The rows that `sql` yields on the database at `path` (which must exist),
// read through an engine library of the tests' own.
using Rows = std::vector<std::vector<std::string>>;
Rows Query(const std::string& path, const std::string& sql);

// Whether the database at `path` holds `uid` as the installation's UID.
bool HoldsUID(const std::string& path, const std::string& uid);

// The entry points of an engine library of the tests' own.
const ULite::TLiteKernel::Slots& Engine();

// Runs `sql` on the database at `path`, made when missing; throws when the
// engine reports an error.
void Execute(const std::string& path, const std::string& sql);

// `count` different temporary names of the program's.
std::vector<std::string> DistinctTemporaryNames(std::size_t count);

// The 151 bytes a normal run prints for `uid`.
std::string Report(const std::string& uid);

// The UID of a run that has none: forty zeros.
inline const std::string kZeros = ULite::kFailureUID;

// The bytes of `text`, as the file calls take them.
inline platform::Bytes AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace testing_support
