// One mutant, start to end: the plain oracle's load, kestrel's run, what the
// run left behind, and the class that follows. Guards what counts as a
// crash, a misbehaviour, a load or a refusal, and which of them fail the
// campaign; calls campaign.h, runner.h and bytes.h.
#pragma once

#include <string>
#include <vector>

#include "bench/campaign/campaign.h"
#include "bench/campaign/mutations.h"
#include "bench/campaign/runner.h"

namespace campaign {

// Where a crashed run stopped: before printing, after printing but before
// the database was complete, or while unloading the engine.
enum class Phase { kNone, kBeforeReport, kDatabase, kUnload };

// What one mutant did, and what the oracle said of it.
struct Outcome {
  Mutant mutant;
  RunResult run;
  std::string expected;
  bool stdout_ok = false, stderr_ok = false;
  std::string db;  // "none", "complete", or what is wrong with it
  std::vector<std::string> leftovers;
  bool dll_changed = false;
  int processes_left = 0;
  bool oracle_takes = false;
  // The oracle that loads as kestrel does and runs the run's kinds of
  // statement: "takes it", "refuses it (...)", or empty when not asked.
  std::string as_run;
  std::string oracle_status;
  std::string loaded;  // from the diagnostic rerun: "yes", "no" or ""
  Phase crash = Phase::kNone;
  std::string cls;    // crash, misbehaves, loaded, refused
  bool trial = true;  // not the carried engine in every compared range
};

// Runs mutant `m` through the oracle and through kestrel, in `dir` (made
// afresh) with `scratch` for output, and classifies it.
Outcome RunOne(const Campaign& c, const Mutant& m, const std::string& dir,
               const std::string& scratch);

// One line on what the run did and what the oracles said.
std::string Summary(const Outcome& o);

// Whether the mutant counts against the campaign: it crashed, misbehaved,
// or was refused although the oracle takes it.
bool Failing(const Outcome& o);

// What the trial exists to stop: a file that went through it still
// crashed, hung or misbehaved.
bool FailedTheTrial(const Outcome& o);

// Whether the mutant crashed, hung or misbehaved a run, whichever way it
// went: what makes the campaign fail.
bool Broke(const Outcome& o);

}  // namespace campaign
