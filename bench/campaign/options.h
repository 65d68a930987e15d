// The campaign's command line. Guards the options and their defaults (the
// longer timeouts under Wine among them); calls only the standard library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace campaign {

// What the command line asked for.
struct Options {
  std::string kestrel;     // the executable under test
  std::string base;        // a healthy db.dll to start from (else a first run)
  std::string work;        // where runs, kept mutants and results go
  std::string families;    // comma-separated subset, empty for all
  std::string win_oracle;  // the Windows oracle, for --wine
  std::string only;        // comma-separated mutant numbers
  std::uint64_t seed = 1;
  std::size_t count = 5000;
  std::size_t jobs = 2;
  std::size_t sample = 25;
  double timeout = 10;
  double oracle_timeout = 5;
  bool wine = false;
  bool diagnose = true;  // rerun some mutants with the loader's file log
};

// The options of the command line; prints the usage and exits, with 0 for
// --help and 2 for a command line it cannot take.
Options ParseOptions(int argc, char** argv);

}  // namespace campaign
