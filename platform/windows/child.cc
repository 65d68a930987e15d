// Windows: starting a child, in a job object that ends everything it
// starts, and waiting for it.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/scoped.h"
#include "platform/status.h"
#include "platform/win32_path.h"
#include "platform/windows/internal.h"

namespace platform {
namespace {

// A list of attributes for CreateProcess, in storage that outlives it.
struct AttributesTraits {
  using Native = LPPROC_THREAD_ATTRIBUTE_LIST;
  static Native Invalid() { return nullptr; }
  static bool Free(Native list) {
    ::DeleteProcThreadAttributeList(list);
    return true;
  }
};

void AppendHex(std::wstring& text, std::uint64_t value, std::size_t digits) {
  for (std::size_t i = digits; i-- > 0;)
    text += L"0123456789abcdef"[(value >> (4 * i)) & 0xf];
}

}  // namespace

std::wstring TokenHex(const Guid& token) {
  std::wstring text;
  for (const std::uint8_t byte : token) AppendHex(text, byte, 2);
  return text;
}

namespace {

// The full path of the running executable, in a form CreateProcessW
// starts it from. The system starts no program from a path past MAX_PATH:
// a long one goes in its short form, when the volume keeps short names,
// and extended-length, since Wine lengthens a drive-letter path back into
// a buffer of MAX_PATH characters, which it then cannot hold. Empty when it
// cannot be had.
std::wstring ApplicationPath() {
  std::wstring exe = ModuleFileName<wchar_t>(::GetModuleFileNameW);
  if (exe.size() < MAX_PATH) return exe;
  std::wstring short_form(exe.size() + 1, L'\0');
  const DWORD length = ::GetShortPathNameW(
      exe.c_str(), short_form.data(), static_cast<DWORD>(short_form.size()));
  if (length == 0 || length >= short_form.size()) return exe;
  short_form.resize(length);
  const std::u16string extended =
      ExtendedLengthForm(std::u16string(short_form.begin(), short_form.end()));
  return std::wstring(extended.begin(), extended.end());
}

// A section holding `handover` and then `engine` and `database`, which the
// child inherits; empty when it cannot be made.
Handle MakeHandover(const Handover& handover, const std::string& engine,
                    const std::string& database) {
  SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
  const std::size_t size = sizeof handover + engine.size() + database.size();
  Handle section(::CreateFileMappingW(INVALID_HANDLE_VALUE, &inherited,
                                      PAGE_READWRITE, 0,
                                      static_cast<DWORD>(size), nullptr));
  if (!section.valid()) return {};
  const View view(::MapViewOfFile(section.get(), FILE_MAP_WRITE, 0, 0, 0));
  if (!view.valid()) return {};
  auto* at = static_cast<char*>(view.get());
  std::memcpy(at, &handover, sizeof handover);
  std::copy(database.begin(), database.end(),
            std::copy(engine.begin(), engine.end(), at + sizeof handover));
  return section;
}

// What is waiting in the pipe, added to `said`; stops reading once it holds
// more than `limit` bytes.
void Drain(HANDLE pipe, std::size_t limit, std::string& said) {
  for (;;) {
    DWORD waiting = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr) ||
        waiting == 0 || said.size() > limit)
      return;
    char piece[256];
    DWORD got = 0;
    if (!::ReadFile(pipe, piece, std::min<DWORD>(waiting, sizeof piece), &got,
                    nullptr) ||
        got == 0)
      return;
    said.append(piece, got);
  }
}

// A child's working directory: made new, for this user alone, at `path`;
// empty when it cannot be made. Its extended-length form.
std::u16string MakeWorkDirectory(const std::string& path) {
  const LocalMemory descriptor = MakerAlone();
  if (!descriptor.valid()) return {};
  SECURITY_ATTRIBUTES security = {sizeof security, descriptor.get(), FALSE};
  std::u16string made = WidePath(path);
  if (!::CreateDirectoryW(Wide(made), &security)) made.clear();
  return made;
}

// The form of the directory `extended` that a process may be started in:
// the system takes no current directory of MAX_PATH characters or more
// (counting the separator it adds), so a longer one is given by its short
// (8.3) name, where the volume keeps short names. Empty when neither fits.
std::wstring CurrentDirectoryForm(const std::u16string& extended) {
  // The extended-length prefix off again: "\\?\UNC\" stands for "\\".
  const auto plain = [](std::wstring path) {
    if (path.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + path.substr(8);
    if (path.starts_with(L"\\\\?\\")) return path.substr(4);
    return path;
  };
  const auto fits = [](const std::wstring& path) {
    return path.size() + 2 <= MAX_PATH;
  };
  std::wstring full = plain(std::wstring(extended.begin(), extended.end()));
  if (fits(full)) return full;
  std::wstring short_form(extended.size() + 1, L'\0');
  const DWORD length = ::GetShortPathNameW(
      Wide(extended), short_form.data(), static_cast<DWORD>(short_form.size()));
  if (length == 0 || length >= short_form.size()) return {};
  short_form.resize(length);
  short_form = plain(std::move(short_form));
  return fits(short_form) ? short_form : std::wstring();
}

// Removes what `path` (extended-length form) names, where nobody but this
// user could put anything: a file or reparse point as itself, never what
// it leads to (Wine deletes the name); a directory once what is in it is
// gone, `depth` levels down at most. A file marked read-only is no
// exception. A directory is listed through the handle that removes it:
// another open of it, as FindFirstFile makes, would have to share deletion.
void RemoveWhatIsLeft(const std::u16string& path, int depth) {
  const File entry = OwnFile(::CreateFileW(
      Wide(path),
      DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES |
          FILE_WRITE_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
      nullptr));
  FILE_BASIC_INFO basic;
  if (!entry.valid() || !::GetFileInformationByHandleEx(
                            Native(entry), FileBasicInfo, &basic, sizeof basic))
    return;
  const DWORD attributes = basic.FileAttributes;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) &&
      !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    if (depth == 0) return;
    std::vector<std::u16string> names;
    std::vector<std::uint8_t> listed(std::size_t{8} * 1024);  // as new aligns
    for (FILE_INFO_BY_HANDLE_CLASS next = FileFullDirectoryRestartInfo;
         ::GetFileInformationByHandleEx(Native(entry), next, listed.data(),
                                        static_cast<DWORD>(listed.size()));
         next = FileFullDirectoryInfo) {
      for (std::size_t at = 0;;) {
        const auto* info =
            reinterpret_cast<const FILE_FULL_DIR_INFO*>(listed.data() + at);
        const std::u16string_view name(
            reinterpret_cast<const char16_t*>(info->FileName),
            info->FileNameLength / sizeof(char16_t));
        if (name != u"." && name != u"..") names.emplace_back(name);
        if (info->NextEntryOffset == 0) break;
        at += info->NextEntryOffset;
      }
    }
    for (const std::u16string& name : names) {
      std::u16string inside = path;
      inside += u'\\';
      inside += name;
      RemoveWhatIsLeft(inside, depth - 1);
    }
  }
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    FILE_BASIC_INFO writable = {};  // times of zero stay as they are
    writable.FileAttributes = attributes & ~FILE_ATTRIBUTE_READONLY;
    if (writable.FileAttributes == 0)
      writable.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    ::SetFileInformationByHandle(Native(entry), FileBasicInfo, &writable,
                                 sizeof writable);
  }
  Dispose(entry);
}

}  // namespace

struct ChildProcess::State {
  System* system = nullptr;  // its maker, which waits for it to end
  Handle job;  // the child and all it starts; ends them when closed
  Handle process;
  Handle started;  // set by the child once it runs
  Handle said;     // the reading end of the child's output
  std::chrono::milliseconds time{};
  std::chrono::steady_clock::time_point start_by;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool finished = false;  // EndAll has run
  bool all_ended = false;
  std::u16string workdir;  // the child's, extended-length; empty once gone

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // Also when no child was started in it.
  ~State() { RemoveWorkDirectory(); }

  // Takes away the child's working directory and whatever is left in it.
  void RemoveWorkDirectory() noexcept {
    // Deeper than any trial needs, shallow enough for the stack.
    constexpr int kDepth = 64;
    try {
      if (!workdir.empty()) RemoveWhatIsLeft(workdir, kDepth);
    } catch (const std::bad_alloc&) {
      // What could not be looked at stays; so would anything held open.
    }
    workdir.clear();
  }
};

ChildProcess::ChildProcess(std::unique_ptr<State> state)
    : state_(std::move(state)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;

ChildProcess::~ChildProcess() {
  if (state_) EndAll();
}

std::optional<ChildProcess> StartChild(System& system, ChildWork,
                                       const EngineFile& file,
                                       const std::string& database,
                                       const std::string& workdir,
                                       std::chrono::milliseconds time,
                                       std::chrono::milliseconds lifetime) {
  const std::wstring application = ApplicationPath();
  const std::string& engine = file.path();
  // Far more than any path: the sizes fit the handover's fields.
  constexpr std::size_t kLongest = 1 << 20;
  if (application.empty() || engine.size() > kLongest ||
      database.size() > kLongest || time.count() < 0 || lifetime.count() < 0 ||
      lifetime > std::chrono::hours(24))
    return std::nullopt;
  auto state = std::make_unique<ChildProcess::State>();
  state->system = &system;
  state->time = time;

  // Whatever the child starts ends with it, even when this process is
  // killed; a child that could escape so is never started.
  state->job = Handle(::CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
      JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (!state->job.valid() ||
      !::SetInformationJobObject(state->job.get(),
                                 JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits))
    return std::nullopt;

  // It works in a directory of its own, so that nothing it makes by a
  // relative name lands among anybody's files; it goes once the child has.
  state->workdir = MakeWorkDirectory(workdir);
  if (state->workdir.empty()) return std::nullopt;
  const std::wstring current_directory = CurrentDirectoryForm(state->workdir);
  if (current_directory.empty()) return std::nullopt;

  // Its standard output and error lead to a pipe that only this process
  // reads, its input to nothing.
  SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inherited, 64 * 1024))
    return std::nullopt;
  state->said = Handle(read_end);
  const Handle writer(write_end);
  const File nothing = OwnFile(
      ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherited, OPEN_EXISTING, 0, nullptr));
  state->started = Handle(::CreateEventW(&inherited, TRUE, FALSE, nullptr));
  // For the child to wait for: it ends itself once this process is gone.
  HANDLE parent = nullptr;
  ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentProcess(),
                    ::GetCurrentProcess(), &parent, SYNCHRONIZE, TRUE, 0);
  const Handle parent_handle(parent);
  Handover handover = {};
  try {
    handover.token = system.NewGuid();
  } catch (const runtime::ProgramError&) {
    return std::nullopt;
  }
  handover.started = reinterpret_cast<std::uintptr_t>(state->started.get());
  handover.parent = reinterpret_cast<std::uintptr_t>(parent_handle.get());
  handover.milliseconds = static_cast<std::uint32_t>(lifetime.count());
  handover.engine_bytes = static_cast<std::uint32_t>(engine.size());
  handover.database_bytes = static_cast<std::uint32_t>(database.size());
  const Handle section = MakeHandover(handover, engine, database);
  if (!::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0) ||
      !nothing.valid() || !state->started.valid() || !parent_handle.valid() ||
      !section.valid())
    return std::nullopt;

  // These handles and no others, whatever else this process lets inherit.
  HANDLE handles[] = {Native(nothing), writer.get(), state->started.get(),
                      parent_handle.get(), section.get()};
  // In the job from the moment it exists. CreateProcess makes the child's
  // first thread suspended and resumes it just before it returns; a run
  // killed in between, or before it had assigned the child to its job,
  // left the child suspended for good, outside any job. A system that
  // cannot do so (before Windows 10) starts no child.
  HANDLE jobs[] = {state->job.get()};
  SIZE_T bytes = 0;
  ::InitializeProcThreadAttributeList(nullptr, 2, 0, &bytes);
  std::vector<std::uint8_t> storage(bytes);
  auto* const list =
      reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (bytes == 0 || !::InitializeProcThreadAttributeList(list, 2, 0, &bytes))
    return std::nullopt;
  const Scoped<AttributesTraits> attributes(list);
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   handles, sizeof handles, nullptr, nullptr) ||
      !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST,
                                   jobs, sizeof jobs, nullptr, nullptr))
    return std::nullopt;
  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = Native(nothing);
  startup.StartupInfo.hStdOutput = writer.get();
  startup.StartupInfo.hStdError = writer.get();
  startup.lpAttributeList = list;

  std::wstring command = L"\"" + application + L"\"";
  command += kMark;
  AppendHex(command, reinterpret_cast<std::uintptr_t>(section.get()),
            kHandleDigits);
  command += L':';
  command += TokenHex(handover.token);
  PROCESS_INFORMATION created = {};
  if (!::CreateProcessW(application.c_str(), command.data(), nullptr, nullptr,
                        TRUE, CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                        nullptr, current_directory.c_str(),
                        &startup.StartupInfo, &created))
    return std::nullopt;
  state->process = Handle(created.hProcess);
  const Handle thread(created.hThread);
  state->start_by = std::chrono::steady_clock::now() + kStartLimit;
  return ChildProcess(std::move(state));
}

std::optional<unsigned long> ChildProcess::Wait(std::size_t limit,
                                                std::string& said) {
  State& state = *state_;
  for (;;) {
    Drain(state.said.get(), limit, said);
    // Once it has ended, what it wrote before is all in the pipe; whatever
    // it started may hold the pipe open for longer.
    if (::WaitForSingleObject(state.process.get(), 0) == WAIT_OBJECT_0) {
      Drain(state.said.get(), limit, said);
      DWORD status = 0;
      if (!::GetExitCodeProcess(state.process.get(), &status))
        return std::nullopt;
      return status;
    }
    if (said.size() > limit) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    if (!state.deadline &&
        ::WaitForSingleObject(state.started.get(), 0) == WAIT_OBJECT_0)
      state.deadline = now + state.time;
    const auto until = state.deadline.value_or(state.start_by);
    if (now >= until) return std::nullopt;
    // A pipe cannot be waited for: it is looked at every few milliseconds.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    const HANDLE events[] = {state.process.get(), state.started.get()};
    ::WaitForMultipleObjects(state.deadline ? 1 : 2, events, FALSE,
                             static_cast<DWORD>(std::min<long long>(left, 5)));
  }
}

bool ChildProcess::EndAll() noexcept {
  State& state = *state_;
  if (state.finished) return state.all_ended;
  state.finished = true;
  bool all_ended = ::TerminateJobObject(state.job.get(), 1) != 0;
  // Should it not be in the job after all.
  ::TerminateProcess(state.process.get(), 1);
  const auto limit = std::chrono::milliseconds(kWaitLimit);
  all_ended = ::WaitForSingleObject(state.process.get(),
                                    static_cast<DWORD>(limit.count())) ==
                  WAIT_OBJECT_0 &&
              all_ended;
  // The job counts what it still holds: whatever the child started.
  bool counted = true;
  const bool emptied = RetryWhile(*state.system, [&] {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION counts = {};
    counted = ::QueryInformationJobObject(state.job.get(),
                                          JobObjectBasicAccountingInformation,
                                          &counts, sizeof counts, nullptr) != 0;
    return counted && counts.ActiveProcesses > 0;
  });
  state.all_ended = all_ended && emptied && counted;
  // Nothing the child made outlives the trial, whatever the verdict.
  state.RemoveWorkDirectory();
  return state.all_ended;
}

}  // namespace platform
