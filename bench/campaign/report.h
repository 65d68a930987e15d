// What a campaign prints and writes when its mutants have run: a line a
// mutant in results.tsv, the table by family, and a sample of the failing
// mutants with how to make and run each again. Guards the report's format;
// calls outcome.h and campaign.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "bench/campaign/campaign.h"
#include "bench/campaign/outcome.h"

namespace campaign {

// The counts the exit status is decided from.
struct Verdict {
  std::size_t failing = 0;       // Failing() mutants
  std::size_t trial_failed = 0;  // FailedTheTrial() mutants
};

// Writes one tab-separated line a mutant to `path`, after a header line.
void WriteResults(const std::string& path,
                  const std::vector<Outcome>& outcomes);

// Prints the table and the sample of failing mutants on stdout; `started`
// is when the mutants began to run.
Verdict PrintReport(const Campaign& c, const std::vector<Outcome>& outcomes,
                    std::chrono::steady_clock::time_point started);

}  // namespace campaign
