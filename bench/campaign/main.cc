// The mutation campaign: damaged copies of the engine file that a kestrel
// build writes, each run by that build as a real process in a directory of
// its own, with a plain load of the same file in a child as the oracle.
// scripts/mutation-campaign builds and runs it; --help lists the options.
// This file holds the loop over the mutants, spread over --jobs workers;
// it calls every other part of bench/campaign/.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/campaign/campaign.h"
#include "bench/campaign/options.h"
#include "bench/campaign/outcome.h"
#include "bench/campaign/report.h"

namespace campaign {
namespace {

namespace fs = std::filesystem;

// The numbers of the mutants to run: --only's, else 0 to --count - 1.
std::vector<std::size_t> MutantIds(const Options& opt) {
  std::vector<std::size_t> ids;
  if (!opt.only.empty()) {
    std::istringstream list(opt.only);
    for (std::string id; std::getline(list, id, ',');)
      ids.push_back(std::stoul(id));
  } else {
    for (std::size_t i = 0; i < opt.count; ++i) ids.push_back(i);
  }
  return ids;
}

// Runs the mutants `ids`, --jobs at a time, keeping the failing ones (all of
// them under --only); the outcomes come in the order of `ids`, without the
// mutants' bytes.
std::vector<Outcome> RunAll(const Campaign& c,
                            const std::vector<std::size_t>& ids,
                            std::chrono::steady_clock::time_point started) {
  const Options& opt = c.opt;
  const std::string& work = c.work;
  std::vector<Outcome> outcomes(ids.size());
  std::atomic<std::size_t> next{0}, done{0};
  std::mutex print;
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < opt.jobs; ++w) {
    workers.emplace_back([&, w] {
      const std::string scratch = work + "/w" + std::to_string(w);
      const std::string dir = work + "/runs/w" + std::to_string(w);
      fs::create_directories(scratch);
      for (std::size_t k; (k = next++) < ids.size();) {
        Outcome o;
        try {
          o = RunOne(c, c.Make(ids[k]), dir, scratch);
        } catch (const std::exception& e) {
          const std::lock_guard lock(print);
          std::fprintf(stderr, "campaign: mutant %zu: %s\n", ids[k], e.what());
          std::exit(2);
        }
        if (Failing(o) || !opt.only.empty()) {
          // Kept as given to kestrel, to run again by hand.
          const std::string keep =
              work + "/kept/" + std::to_string(o.mutant.id);
          c.Prepare(keep, o.mutant);
        }
        o.mutant.bytes.clear();
        o.mutant.bytes.shrink_to_fit();
        outcomes[k] = std::move(o);
        const std::size_t n = ++done;
        if (n % 250 == 0 || n == ids.size()) {
          const std::lock_guard lock(print);
          const double s = std::chrono::duration<double>(
                               std::chrono::steady_clock::now() - started)
                               .count();
          std::fprintf(stderr, "campaign: %zu/%zu done, %.0f s\n", n,
                       ids.size(), s);
        }
      }
      fs::remove_all(dir);
    });
  }
  for (std::thread& t : workers) t.join();
  return outcomes;
}

int Main(int argc, char** argv) {
  const Options opt = ParseOptions(argc, argv);
  const Campaign c = SetUp(opt);
  const std::string& work = c.work;
  const std::vector<std::size_t> ids = MutantIds(opt);
  std::fprintf(stderr,
               "campaign: %zu mutants of %s (%zu bytes), seed %llu, %zu at "
               "once; work %s\n",
               ids.size(), (work + "/base.dll").c_str(), c.base.size(),
               static_cast<unsigned long long>(opt.seed), opt.jobs,
               work.c_str());
  const auto started = std::chrono::steady_clock::now();
  const std::vector<Outcome> outcomes = RunAll(c, ids, started);
  fs::remove_all(work + "/runs");
  WriteResults(work + "/results.tsv", outcomes);
  PrintReport(c, outcomes, started);
  // A file refused although it would load is listed, but costs no more
  // than a database: only a run that crashed, hung or misbehaved fails.
  const std::size_t broke =
      std::count_if(outcomes.begin(), outcomes.end(), Broke);
  std::printf("%zu mutants crashed, hung or misbehaved a run.\n", broke);
  return broke == 0 ? 0 : 1;
}

}  // namespace
}  // namespace campaign

int main(int argc, char** argv) {
  try {
    return campaign::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "campaign: %s\n", e.what());
    return 2;
  }
}
