#include "tests/support.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "lite/Publish.h"
#include "lite/Trust.h"
#include "resources/resources.h"

namespace testing_support {

platform::System& Real() {
  static platform::System system;
  return system;
}

std::string ReadUID(const std::string& path) {
  return ULite::ReadUID(ULite::OpenEngineFile(path, Real()));
}
namespace fs = std::filesystem;

TempDir::TempDir() : TempDir(fs::temp_directory_path().string()) {}

TempDir::TempDir(const std::string& parent) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate =
        fs::path(parent) / ("kestrel-test-" + std::to_string(random()));
    // False means the directory was already there, so another random name is tried, up to 100
    // times.
    if (fs::create_directory(candidate)) {
      path_ = candidate.string();
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary directory");
}

TempDir::~TempDir() {
  // A destructor must not throw, so errors in the cleanup are dropped.
  std::error_code ignored;
  // Tests may leave read-only directories behind.
  for (const auto& entry : fs::recursive_directory_iterator(path_, ignored))
    if (entry.is_directory(ignored))
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add,
                      ignored);
  fs::remove_all(path_, ignored);
}

std::string TempDir::operator/(const std::string& name) const {
  // The name must be relative: joining an absolute path would replace the directory.
  return (fs::path(path_) / fs::path(name).make_preferred()).string();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool Exists(const std::string& path) {
  std::error_code ignored;
  // The status of a link itself is asked for, so a link to nothing still counts as an entry.
  return fs::exists(fs::symlink_status(path, ignored));
}

void MakeDirectory(const std::string& path) {
  if (!fs::create_directory(path))
    throw std::runtime_error("cannot make " + path);
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  // Directory order is unspecified; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

void CopyExecutable(const std::string& from, const std::string& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read |
                          fs::perms::group_exec | fs::perms::others_read |
                          fs::perms::others_exec);
}

std::string EngineImage() {
  const auto image = resources::FindResource("DLL", "dll_db");
  return std::string(reinterpret_cast<const char*>(image.data()), image.size());
}

bool IsStampedImage(const std::string& written) {
  const std::string image = EngineImage();
  const std::size_t stamp = image.size() - ULite::kStampDistance;
  // The sizes are compared first because compare throws when its start lies beyond the end of the
  // string. After that the bytes before and behind the stamp must match.
  return written.size() == image.size() &&
         written.compare(0, stamp, image, 0, stamp) == 0 &&
         written.compare(stamp + 16, std::string::npos, image, stamp + 16) == 0;
}

std::string StampedEngine() {
  std::string engine = EngineImage();
  engine.replace(engine.size() - ULite::kStampDistance, 16,
                 "\x01\x23\x45\x67\x89\xab\xcd\xef\xfe\xdc\xba\x98\x76\x54"
                 "\x32\x10");
  return engine;
}

bool HoldsUID(const std::string& path, const std::string& uid) {
  return Query(path, "SELECT value FROM meta WHERE rowid='uuid'") ==
         Rows{{uid}};
}

namespace {

// An engine of the tests' own, written out from the carried image once.
ULite::TLiteKernel& TestEngine() {
  static TempDir dir;
  static ULite::TLiteKernel engine(testing_support::Real(), dir / "db.dll");
  return engine;
}

}  // namespace

const ULite::TLiteKernel::Slots& Engine() { return TestEngine().Entries; }

std::vector<std::vector<std::string>> Query(const std::string& path,
                                            const std::string& sql) {
  // Opening a missing database would create an empty one, so its absence is caught here.
  if (!Exists(path)) throw std::runtime_error("no database at " + path);
  const ULite::TLiteKernel::Slots& e = TestEngine().Entries;
  const std::string utf8 = platform::WideToCodePage(
      platform::NarrowToWide(path), platform::kCodePageUtf8);
  sqlite3* db = nullptr;
  if (e.sqlite3_open(utf8.c_str(), &db) != 0) {
    // SQLite usually hands out a connection even when opening fails, and it still has to be
    // closed.
    e.sqlite3_close(db);
    throw std::runtime_error("cannot open " + path);
  }
  sqlite3_stmt* statement = nullptr;
  std::vector<std::vector<std::string>> rows;
  if (e.sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != 0) {
    e.sqlite3_close(db);
    throw std::runtime_error("cannot prepare " + sql);
  }
  while (e.sqlite3_step(statement) == SQLITE_ROW) {
    std::vector<std::string>& row = rows.emplace_back();
    for (int i = 0; i < e.sqlite3_column_count(statement); ++i) {
      const unsigned char* text = e.sqlite3_column_text(statement, i);
      // A NULL column gives a null pointer and becomes an empty string, so callers cannot tell the
      // two apart.
      row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
  }
  // The statement goes first; sqlite3_close refuses a connection that still has one.
  e.sqlite3_finalize(statement);
  e.sqlite3_close(db);
  return rows;
}

void Execute(const std::string& path, const std::string& sql) {
  const ULite::TLiteKernel::Slots& e = TestEngine().Entries;
  const std::string utf8 = platform::WideToCodePage(
      platform::NarrowToWide(path), platform::kCodePageUtf8);
  sqlite3* db = nullptr;
  char* error = nullptr;
  const bool done =
      e.sqlite3_open(utf8.c_str(), &db) == 0 &&
      e.sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == 0;
  // The text is copied before the engine's buffer is freed. Without an error text the fallback is
  // chosen, which is thrown only if the call failed.
  const std::string message = error ? error : "cannot open " + path;
  e.sqlite3_free(error);
  e.sqlite3_close(db);
  if (!done) throw std::runtime_error(message);
}

std::vector<std::string> DistinctTemporaryNames(std::size_t count) {
  std::vector<std::string> names;
  while (names.size() < count) {
    std::string name = publish::NewTemporaryName(testing_support::Real());
    if (std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(std::move(name));
  }
  return names;
}

std::string Report(const std::string& uid) {
  const std::string rule(49, '-');
  return rule + "\r\n  uuid=" + uid + "\r\n" + rule + "\r\n";
}

}  // namespace testing_support
