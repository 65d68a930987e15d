// What every mutant of a campaign is made from and run against: the options,
// the healthy engine file, the executable under test, the families and the
// bytes kestrel compares with the engine it carries. Guards how a mutant is
// laid out for a run and what a healthy run prints and leaves; calls
// options.h, mutations.h, families.h and runner.h.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "bench/campaign/bytes.h"
#include "bench/campaign/mutations.h"
#include "bench/campaign/options.h"

namespace campaign {

// The UID as kestrel prints it, from the 16 bytes at size - 384.
std::string ExpectedUID(const Bytes& file);

// What kestrel prints on stdout for a file of this UID.
std::string ExpectedReport(const std::string& uid);

// The inputs shared by all mutants; SetUp fills it, and then it is only
// read, from every worker at once.
struct Campaign {
  Options opt;
  std::string work;  // opt.work made absolute
  std::string self;
  std::string linux_oracle;  // beside this tool
  Bytes base;
  Bytes executable;
  std::vector<Family> families;
  std::vector<std::size_t> marks;
  std::string sqlite3;
  // What kestrel compares with the engine it carries, offset and length:
  // all of it but the stamp.
  std::vector<std::pair<std::size_t, std::size_t>> compared;

  // Whether kestrel tries the mutant in a child before loading it: it is
  // not the carried engine in length or in a byte outside the stamp.
  bool ThroughTrial(const Mutant& m) const;

  // Mutant `id` of this campaign's seed, families and healthy file.
  Mutant Make(std::size_t id) const;

  // The executable's name in a run's directory.
  std::string Exe() const;

  // The command that runs the executable copied into `dir`.
  std::vector<std::string> Command(const std::string& dir) const;

  // A fresh directory with the executable and the mutant's db.dll.
  void Prepare(const std::string& dir, const Mutant& m) const;

  // "complete" when meta holds its six rows and the right UID, else what is
  // wrong with the database at `db`.
  std::string CheckDatabase(const std::string& db, const std::string& scratch,
                            const std::string& uid) const;
};

// The campaign for `opt`: checks the tools it needs, makes the work
// directory, takes the healthy file from a first run of kestrel (or from
// --base) and chooses the families; throws on
// anything missing or unhealthy.
Campaign SetUp(const Options& opt);

}  // namespace campaign
