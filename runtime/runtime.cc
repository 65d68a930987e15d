// The run's modules: their start and stop steps in order, the reports of
// an error that escapes them, and the memory set aside for those reports.
#include "runtime/runtime.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <string_view>

#include "platform/platform.h"

namespace runtime {
namespace {

std::string AddressText(const void* address) {
  char text[2 + 2 * sizeof(void*) + 1];
  std::snprintf(text, sizeof text, "0x%llx",
                static_cast<unsigned long long>(
                    reinterpret_cast<std::uintptr_t>(address)));
  return text;
}

const void* AddressOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ProgramError& e) {
    return e.address();
  } catch (...) {
    return nullptr;
  }
}

// "<kind> in <executable> at <address>: <message>", one line.
std::string DescribeError(const std::exception_ptr& error) {
  std::string kind = "Error";
  std::string message = "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const ProgramError& e) {
    kind = e.kind();
    message = e.what();
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  std::string line = kind + " in " + platform::ExecutableName();
  if (const void* address = AddressOf(error))
    line += " at " + AddressText(address);
  return line + ": " + message + "\r\n";
}

void ReportError(const std::exception_ptr& error) noexcept {
  try {
    platform::ReportToStderr(DescribeError(error));
  } catch (const std::bad_alloc&) {
    platform::ReportToStderr("Error: out of memory\r\n");
  }
}

// The line on standard output of a run whose start failed, made without
// memory: it may be what ran out.
void ReportStartError(const void* address) noexcept {
  char line[64];
  const int length =
      address == nullptr
          ? std::snprintf(line, sizeof line, "Runtime error %d\r\n",
                          kStartErrorStatus)
          : std::snprintf(line, sizeof line, "Runtime error %d at 0x%llx\r\n",
                          kStartErrorStatus,
                          static_cast<unsigned long long>(
                              reinterpret_cast<std::uintptr_t>(address)));
  if (length > 0)
    platform::ReportToStdout(std::string_view(
        line, std::min(static_cast<std::size_t>(length), sizeof line - 1)));
}

// Memory set aside for the way out of a run that runs short of it: an
// exception needs memory to be raised, and the stop steps and the report
// need some too. The first allocation that fails gives it back to the heap
// and is tried again; one that fails after that raises std::bad_alloc.
constexpr std::size_t kReserveSize = std::size_t{16} * 1024;
void* reserve_block = nullptr;

void GiveBackReserve() {
  if (reserve_block == nullptr) throw std::bad_alloc();
  std::free(reserve_block);
  reserve_block = nullptr;
}

// Holds the reserve, and the handler that gives it back, for one run.
class Reserve {
 public:
  Reserve() : block_(std::malloc(kReserveSize)) {
    if (block_ == nullptr) return;
    reserve_block = block_;
    previous_ = std::set_new_handler(GiveBackReserve);
  }
  Reserve(const Reserve&) = delete;
  Reserve& operator=(const Reserve&) = delete;
  ~Reserve() {
    if (block_ == nullptr) return;
    std::set_new_handler(previous_);
    std::free(reserve_block);  // null when it was given back already
    reserve_block = nullptr;
  }
  bool held() const { return block_ != nullptr; }

 private:
  void* block_;
  std::new_handler previous_ = nullptr;
};

}  // namespace

Module ProcessModule() {
  return {[] {
            // A run needs about 24 KB of stack; 64 KB leaves room for the
            // engine's deeper calls on other systems and builds. With less it
            // would die part way, perhaps with a file half made: it ends here
            // first, before anything is made.
            constexpr std::size_t kStackNeeded = std::size_t{64} * 1024;
            if (const std::optional<std::size_t> stack = platform::StackLimit();
                stack && *stack < kStackNeeded)
              throw ProgramError("Stack overflow",
                                 "the stack may not grow to 64 KB", nullptr);
            // Read now, once: nothing later may see another path.
            platform::ExecutablePath();
          },
          {}};
}

namespace {

[[noreturn]] __attribute__((noinline)) void ThrowStdoutError(
    const platform::Status& status) {
  throw ProgramError(
      "I/O error",
      "write to standard output: " + platform::ErrorText(status.code()),
      __builtin_return_address(0));
}

}  // namespace

void WriteStdout(std::string_view bytes) {
  if (const platform::Status written = platform::WriteStandardOutput(bytes);
      !written.ok())
    ThrowStdoutError(written);
}

int RunProgram(std::span<const Module> modules,
               const std::function<void()>& main_block) {
  const Reserve reserve;
  if (!reserve.held()) {
    // No memory at all: no step can run, nor an error be raised.
    ReportStartError(nullptr);
    return kStartErrorStatus;
  }
  std::size_t entered = 0;
  // Runs the stop steps of the modules entered so far, last first. An error
  // from one must not keep the others from running; where the report on
  // standard error still works it is reported like one from the main block.
  // False when any stop step failed.
  const auto stop_entered = [&](bool report) {
    bool clean = true;
    while (entered > 0) {
      const Module& module = modules[--entered];
      if (!module.stop) continue;
      try {
        module.stop();
      } catch (...) {
        clean = false;
        if (report) ReportError(std::current_exception());
      }
    }
    return clean;
  };

  for (const Module& module : modules) {
    ++entered;
    if (!module.start) continue;
    // Caught by kind: looking into the exception through an exception_ptr
    // can take memory, which may be what ran out.
    const void* address = nullptr;
    try {
      module.start();
      continue;
    } catch (const ProgramError& e) {
      address = e.address();
    } catch (...) {
    }
    stop_entered(false);
    ReportStartError(address);
    return kStartErrorStatus;
  }

  try {
    main_block();
  } catch (...) {
    ReportError(std::current_exception());
    stop_entered(true);
    return 1;
  }
  return stop_entered(true) ? 0 : 1;
}

}  // namespace runtime
