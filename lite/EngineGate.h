// The engine gate: which engine library files the run loads. Loading runs
// a file's code in the run, so only a trusted file is loaded: at once when
// it is the engine this build carries, and any other only after a trial
// in a child process, which alone suffers what the file does to the
// process it is loaded into.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace ULite {

// How long a trial may take before its child is ended.
constexpr std::chrono::milliseconds kTrialTime{2000};

// All that a trial child says when its trial passed: anything else, a
// loader's warning among it, fails the trial.
constexpr std::string_view kTrialPassed = "trial passed\n";

// A stretch of a file: `length` bytes from `offset`.
struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Whether `read` gives the bytes of `image` in every one of `ranges`. It
// reads through one small buffer, a piece at a time: a file that shrinks
// meanwhile makes a read fail, and so the answer false.
bool SameBytes(const platform::Reader& read, platform::Bytes image,
               std::span<const ByteRange> ranges);

// Whether `file` is the engine this build carries, in every byte that the
// system's loader reads or runs; its stamp may be any.
bool HoldsCarriedEngine(const platform::EngineFile& file);

// What a trial does in its child: loads `file`, looks up the entry points,
// runs the kinds of statement a run runs in the database at `database`,
// made and then opened again (no journal file, no sync), closes it and
// unloads the library. True when every step succeeded.
bool TrialEngine(const platform::EngineFile& file, const std::string& database);

// The trial child's work: TrialEngine, then kTrialPassed on standard
// output when it succeeded. The child's exit status.
int TrialChild(const platform::EngineFile& file, const std::string& database);

// Whether the trusted `file` passes a trial: its database is made beside
// the file and removed after it; the child ends by itself within
// kTrialTime with status 0, having said kTrialPassed and nothing else; and
// every process it started has ended. A file that cannot be tried so (the
// directory cannot be written, no child can be started) fails.
bool PassesTrial(const platform::EngineFile& file);

}  // namespace ULite
