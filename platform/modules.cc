#include "platform/modules.h"

#include <cstdint>
#include <cstdio>
#include <exception>

#include "platform/platform.h"

namespace platform {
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
  std::string line = kind + " in " + ExecutableName();
  if (const void* address = AddressOf(error))
    line += " at " + AddressText(address);
  return line + ": " + message + "\r\n";
}

}  // namespace

int RunProgram(std::span<const Module> modules,
               const std::function<void()>& main_block) {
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
        if (report) ReportToStderr(DescribeError(std::current_exception()));
      }
    }
    return clean;
  };

  for (const Module& module : modules) {
    ++entered;
    if (!module.start) continue;
    try {
      module.start();
    } catch (...) {
      const void* address = AddressOf(std::current_exception());
      stop_entered(false);
      std::string line = "Runtime error " + std::to_string(kStartErrorStatus);
      if (address != nullptr) line += " at " + AddressText(address);
      ReportToStdout(line + "\r\n");
      return kStartErrorStatus;
    }
  }

  try {
    main_block();
  } catch (...) {
    ReportToStderr(DescribeError(std::current_exception()));
    stop_entered(true);
    return 1;
  }
  return stop_entered(true) ? 0 : 1;
}

}  // namespace platform
