// The run: its modules' start and stop steps, the reports of an error that
// escapes them and the memory set aside for those reports. Portable code
// over platform/.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>
#include <utility>

#include "runtime/error.h"

namespace runtime {

// A piece of the program, with a step for the start of the run and one
// for its end.
struct Module {
  std::function<void()> start;  // may be empty
  std::function<void()> stop;   // may be empty
};

// Lets a module's start step do its work only once, and its stop step only
// once after that start.
class StepGate {
 public:
  // True when the start step should do its work.
  bool Enter() { return !std::exchange(started_, true); }
  // True when the stop step should undo a start.
  bool Leave() { return std::exchange(started_, false); }

 private:
  bool started_ = false;
};

// Exit status of a run aborted by an error in a start step.
constexpr int kStartErrorStatus = 217;

// The process's own module, first in the program's list, with no stop
// step. Its start step ends the run when the stack may not grow to 64 KB,
// and reads what the process learns once at start-up (the executable's
// path): nothing that can fail runs before main, where a failure has no
// way out.
Module ProcessModule();

// Runs the start steps in order, `main_block`, then the stop steps of the
// modules entered so far in reverse order, and returns the exit status:
// 0; 1 with a report on standard error when an error escapes `main_block`
// or a stop step (which never keeps the later ones from running);
// kStartErrorStatus with a line on standard output when one escapes a start
// step, after the entered modules' stop steps ran unreported. Out of memory
// goes the same ways, on a reserve freed when the heap runs dry; without
// even that, the run ends as a failed start does.
int RunProgram(std::span<const Module> modules,
               const std::function<void()>& main_block);

// Writes all of `bytes` to standard output at once; throws ProgramError
// (kind "I/O error") when standard output does not take every byte.
void WriteStdout(std::string_view bytes);

}  // namespace runtime
