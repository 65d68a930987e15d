#include "tests/support.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "resources/resources.h"

namespace testing_support {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern =
      (fs::temp_directory_path() / "kestrel-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave read-only directories behind.
  for (const auto& entry : fs::recursive_directory_iterator(path_, ignored))
    if (entry.is_directory(ignored))
      fs::permissions(entry.path(), fs::perms::owner_all, ignored);
  fs::remove_all(path_, ignored);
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
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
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

RunResult RunKestrel(const std::string& exe, const RunOptions& options) {
  const Stdout mode = options.out;
  TempDir capture;
  const std::string out_path = capture / "out";
  const std::string err_path = capture / "err";
  int pipe_fds[2] = {-1, -1};
  if ((mode == Stdout::kBrokenPipe || mode == Stdout::kPipe) &&
      ::pipe(pipe_fds) != 0)
    throw std::runtime_error("pipe failed");
  if (mode == Stdout::kBrokenPipe) {
    ::close(pipe_fds[0]);  // no reader, ever
    pipe_fds[0] = -1;
  }

  // Everything the child needs is made before the fork: the parent may
  // have other threads, and the child must not allocate.
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const std::string& arg : options.args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const pid_t child = ::fork();
  if (child == 0) {
    const int err =
        ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(err, 2);
    switch (mode) {
      case Stdout::kFile:
        ::dup2(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        break;
      case Stdout::kClosed:
        ::close(1);
        break;
      case Stdout::kFull:
        ::dup2(::open("/dev/full", O_WRONLY), 1);
        break;
      case Stdout::kBrokenPipe:
      case Stdout::kPipe:
        ::dup2(pipe_fds[1], 1);
        break;
    }
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    if (options.file_size_limit >= 0) {
      const rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                         static_cast<rlim_t>(options.file_size_limit)};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
    }
    if (options.as_nobody && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 ||
         ::setuid(65534) != 0))
      ::_exit(126);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  RunResult result;
  if (mode == Stdout::kPipe) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
      result.out.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  result.status =
      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (mode == Stdout::kFile) result.out = ReadFile(out_path);
  result.err = ReadFile(err_path);
  return result;
}

namespace {

// An engine of the tests' own, written out from the carried image once.
ULite::TLiteKernel& TestEngine() {
  static TempDir dir;
  static ULite::TLiteKernel engine(dir / "db.dll");
  return engine;
}

}  // namespace

std::vector<std::vector<std::string>> Query(const std::string& path,
                                            const std::string& sql) {
  if (!Exists(path)) throw std::runtime_error("no database at " + path);
  const ULite::TLiteKernel::Slots& e = TestEngine().Entries;
  sqlite3* db = nullptr;
  if (e.sqlite3_open(path.c_str(), &db) != 0) {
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
      row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
  }
  e.sqlite3_finalize(statement);
  e.sqlite3_close(db);
  return rows;
}

std::string Report(const std::string& uid) {
  const std::string rule(49, '-');
  return rule + "\r\n  uuid=" + uid + "\r\n" + rule + "\r\n";
}

}  // namespace testing_support
