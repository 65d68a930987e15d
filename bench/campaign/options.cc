// The command line read into Options, and the usage text; calls the
// standard library only.
#include "bench/campaign/options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace campaign {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void Usage(int status) {
  std::fprintf(
      status ? stderr : stdout,
      "usage: kestrel_mutation_campaign [options] KESTREL\n"
      "  --count N          mutants (default 5000), round robin over the "
      "families\n"
      "  --seed S           seed of the generator (default 1)\n"
      "  --jobs J           mutants run at once (default 2)\n"
      "  --timeout SEC      per run of kestrel (default 10; 60 under Wine)\n"
      "  --oracle-timeout SEC  per plain load (default 5; 60 under Wine)\n"
      "  --families A,B     only these families (see the table)\n"
      "  --base FILE        start from this db.dll instead of a first run\n"
      "  --work DIR         results, the base file and kept mutants\n"
      "  --only I,J         run only these mutant numbers and keep them\n"
      "  --sample K         failing mutants listed (default 25)\n"
      "  --no-diagnose      no rerun with the loader's file log\n"
      "  --wine --win-oracle ORACLE.EXE   KESTREL is a kestrel.exe, run "
      "under wine\n");
  std::exit(status);
}

}  // namespace

Options ParseOptions(int argc, char** argv) {
  Options opt;
  bool timeout_set = false, oracle_timeout_set = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto next = [&]() -> std::string {
      if (i + 1 >= argc) Usage(2);
      return argv[++i];
    };
    if (a == "--help" || a == "-h") Usage(0);
    if (a == "--count")
      opt.count = std::stoul(next());
    else if (a == "--seed")
      opt.seed = std::stoull(next());
    else if (a == "--jobs")
      opt.jobs = std::max<std::size_t>(1, std::stoul(next()));
    else if (a == "--timeout")
      opt.timeout = std::stod(next()), timeout_set = true;
    else if (a == "--oracle-timeout")
      opt.oracle_timeout = std::stod(next()), oracle_timeout_set = true;
    else if (a == "--families")
      opt.families = next();
    else if (a == "--base")
      opt.base = next();
    else if (a == "--work")
      opt.work = next();
    else if (a == "--only")
      opt.only = next();
    else if (a == "--sample")
      opt.sample = std::stoul(next());
    else if (a == "--no-diagnose")
      opt.diagnose = false;
    else if (a == "--wine")
      opt.wine = true;
    else if (a == "--win-oracle")
      opt.win_oracle = fs::absolute(next()).string();
    else if (!a.empty() && a[0] != '-' && opt.kestrel.empty())
      opt.kestrel = fs::absolute(a).string();
    else
      Usage(2);
  }
  if (opt.kestrel.empty() || (opt.wine && opt.win_oracle.empty())) Usage(2);
  if (opt.wine && !timeout_set) opt.timeout = 60;
  if (opt.wine && !oracle_timeout_set) opt.oracle_timeout = 60;
  return opt;
}

}  // namespace campaign
