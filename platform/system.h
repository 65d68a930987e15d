// The calls that each system makes its own way, under what the platform
// layer writes once for all of them (common.cc), and the rules that both
// systems' files follow alike. Private to the layer.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/scoped.h"
#include "platform/status.h"

namespace platform::sys {

// Where the running executable lies; empty when that cannot be had.
std::string ReadExecutablePath();

// What stands before a bare file name to make it name the file in the
// current directory, and nothing the loader would search for.
std::string_view CurrentDirectoryPrefix();

// Loads exactly the library file at `path`; null when it cannot be loaded.
void* OpenLibrary(const std::string& path) noexcept;
// The address of the exported `name`; null when there is none.
void* FindSymbol(void* library, const char* name) noexcept;

// Loads the library file open as `file` as itself, where the system can;
// null otherwise.
void* LoadOpenFile(const File& file) noexcept;
// Whether what the loader changes in memory when it loads the library
// open as `file` lies within the library's own memory, as its headers
// describe it: on Linux, the region made read-only after relocation
// (PT_GNU_RELRO) lies inside one of its writable segments. A file whose
// headers move it elsewhere would have the loader change another
// mapping's rights, where only the run may write later.
bool ChangesOnlyItsOwnMemory(const File& file) noexcept;
// Whether loading by `path` loads the open `file`: only where it could not
// be loaded as itself for want of a way to, and `path` still names it.
bool MayLoadByPath(const File& file, const std::string& path) noexcept;

// The system's text for its error `code`, with the code.
std::string ErrorText(int code);

// Writes all of `bytes` to standard output.
Status WriteStandardOutput(std::string_view bytes);

void Sleep(std::chrono::milliseconds time);

// How far the main thread's stack may grow, in bytes; nullopt when there is
// no limit, or the system fixes it when the program is built.
std::optional<std::size_t> StackLimit();

// How long the program waits for somebody else to let go of what it needs
// (runs of the program hold a lock or a new file only for a move and a
// sync), and how often it looks again meanwhile.
constexpr std::chrono::milliseconds kWaitLimit{2000};
constexpr std::chrono::milliseconds kWaitStep{10};

// Calls `again` until it says there is nothing to wait for, or kWaitLimit
// has passed; false when the time ran out.
template <typename Again>
bool RetryWhile(Again again) {
  for (std::chrono::milliseconds waited{0};; waited += kWaitStep) {
    if (!again()) return true;
    if (waited >= kWaitLimit) return false;
    Sleep(kWaitStep);
  }
}

}  // namespace platform::sys
