// Classifying one mutant against the oracle; calls campaign.h, runner.h
// and bytes.h.
#include "bench/campaign/outcome.h"

#include <sys/wait.h>

#include <filesystem>
#include <sstream>
#include <utility>

#include "bench/campaign/bytes.h"

namespace campaign {
namespace {

namespace fs = std::filesystem;

constexpr char kOracleSaid[] = "oracle passed\n";

RunResult Oracle(const Campaign& c, const std::string& scratch, const Mutant& m,
                 bool as_run = false) {
  const std::string dir = scratch + "/oracle";
  fs::remove_all(dir);
  fs::create_directories(dir);
  WriteFile(dir + "/db.dll", m.bytes.data(), m.bytes.size(), 0644);
  RunResult r;
  if (c.opt.wine)
    r = Run({"/usr/bin/env", "wine", c.opt.win_oracle, dir + "/db.dll"}, dir,
            scratch, c.opt.oracle_timeout);
  else
    r = as_run ? Run({c.linux_oracle, "--as-run", dir + "/db.dll"}, dir,
                     scratch, c.opt.oracle_timeout)
               : Run({c.linux_oracle, dir + "/db.dll"}, dir, scratch,
                     c.opt.oracle_timeout);
  if (r.timed_out) KillLeftOverProcesses(dir);
  fs::remove_all(dir);
  return r;
}

// Reruns a mutant with the loader's file log (outside the directory) and
// tells whether the main process loaded db.dll, and whether it began to
// unload it.
std::pair<bool, bool> Diagnose(const Campaign& c, const std::string& dir,
                               const std::string& scratch, const Mutant& m) {
  c.Prepare(dir, m);
  const std::string log = scratch + "/ld";
  for (const auto& e : fs::directory_iterator(scratch))
    if (e.path().filename().string().rfind("ld.", 0) == 0) fs::remove(e.path());
  const RunResult r = Run(c.Command(dir), dir, scratch, c.opt.timeout,
                          {"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + log});
  KillLeftOverProcesses(dir);
  bool loaded = false, unloading = false;
  const std::string me = std::to_string(r.pid) + ":";
  for (const auto& e : fs::directory_iterator(scratch)) {
    if (e.path().filename().string().rfind("ld.", 0) != 0) continue;
    std::istringstream lines(ReadText(e.path()));
    for (std::string line; std::getline(lines, line);) {
      const std::size_t start = line.find_first_not_of(' ');
      if (start == std::string::npos || line.compare(start, me.size(), me) != 0)
        continue;
      const bool ours = line.find("db.dll") != std::string::npos ||
                        line.find("/proc/self/fd/") != std::string::npos;
      if (!ours) continue;
      if (line.find("calling init:") != std::string::npos) loaded = true;
      if (line.find("calling fini:") != std::string::npos) unloading = true;
    }
    fs::remove(e.path());
  }
  return {loaded, unloading};
}

}  // namespace

Outcome RunOne(const Campaign& c, const Mutant& m, const std::string& dir,
               const std::string& scratch) {
  Outcome o;
  o.mutant = m;
  o.trial = c.ThroughTrial(m);
  const std::string uid = ExpectedUID(m.bytes);
  o.expected = ExpectedReport(uid);
  const RunResult oracle = Oracle(c, scratch, m);
  o.oracle_takes = !oracle.timed_out && WIFEXITED(oracle.status) &&
                   WEXITSTATUS(oracle.status) == 0 && oracle.out == kOracleSaid;
  o.oracle_status = DescribeStatus(oracle);
  if (!oracle.err.empty()) o.oracle_status += ": " + Printable(oracle.err, 120);

  c.Prepare(dir, m);
  o.run = Run(c.Command(dir), dir, scratch, c.opt.timeout);
  o.processes_left = KillLeftOverProcesses(dir);
  o.stdout_ok = o.run.out == o.expected;
  o.stderr_ok = o.run.err.empty();
  o.db = "none";
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n == c.Exe() || n == "db.dll") continue;
    if (n == "kestrel.db" && e.is_regular_file())
      o.db = c.CheckDatabase(e.path().string(), scratch, uid);
    else
      o.leftovers.push_back(n);
  }
  o.dll_changed =
      !fs::exists(dir + "/db.dll") || ReadAll(dir + "/db.dll") != m.bytes;

  const bool exited0 = !o.run.timed_out && WIFEXITED(o.run.status) &&
                       WEXITSTATUS(o.run.status) == 0;
  if (!exited0) {
    o.cls = "crash";
    if (o.run.out.empty()) {
      o.crash = Phase::kBeforeReport;
    } else if (o.db == "complete") {
      o.crash = Phase::kUnload;
    } else {
      o.crash = Phase::kDatabase;
      if (c.opt.diagnose && !c.opt.wine && Diagnose(c, dir, scratch, m).second)
        o.crash = Phase::kUnload;
    }
  } else if (!o.stderr_ok || !o.stdout_ok ||
             (o.db != "none" && o.db != "complete") || !o.leftovers.empty() ||
             o.dll_changed || o.processes_left) {
    o.cls = "misbehaves";
  } else if (o.db == "complete") {
    o.cls = "loaded";
  } else {
    o.cls = "refused";
    // No database: refused, or loaded by an engine that could not make
    // one. Only the first counts against the gate.
    if (o.oracle_takes && c.opt.diagnose && !c.opt.wine) {
      o.loaded = Diagnose(c, dir, scratch, m).first ? "yes" : "no";
      if (o.loaded == "yes") o.cls = "loaded-no-db";
    }
  }
  // Where the plain oracle takes a file that kestrel did not handle, the
  // oracle that does what the run's trial does tells whether the trial
  // could have seen it.
  if (o.oracle_takes && !c.opt.wine && o.cls != "loaded" &&
      o.cls != "loaded-no-db") {
    const RunResult r = Oracle(c, scratch, m, true);
    const bool takes = !r.timed_out && WIFEXITED(r.status) &&
                       WEXITSTATUS(r.status) == 0 && r.out == kOracleSaid;
    o.as_run = takes ? "takes it" : "refuses it (" + DescribeStatus(r) + ")";
  }
  return o;
}

std::string Summary(const Outcome& o) {
  std::string s = DescribeStatus(o.run);
  if (!o.stdout_ok)
    s += o.run.out.empty() ? ", no stdout"
                           : ", stdout \"" + Printable(o.run.out, 120) + "\"";
  if (!o.stderr_ok) s += ", stderr \"" + Printable(o.run.err, 200) + "\"";
  if (o.db != "none") s += ", kestrel.db " + o.db;
  for (const std::string& l : o.leftovers) s += ", left " + l;
  if (o.dll_changed) s += ", db.dll changed";
  if (o.processes_left)
    s += ", " + std::to_string(o.processes_left) + " process(es) left running";
  s += "; oracle " + std::string(o.oracle_takes
                                     ? "takes it"
                                     : "refuses it (" + o.oracle_status + ")");
  if (!o.as_run.empty()) s += "; with the run's statements it " + o.as_run;
  return s;
}

bool Failing(const Outcome& o) {
  return o.cls == "crash" || o.cls == "misbehaves" ||
         (o.cls == "refused" && o.oracle_takes);
}

bool FailedTheTrial(const Outcome& o) { return o.trial && Broke(o); }

bool Broke(const Outcome& o) {
  return o.cls == "crash" || o.cls == "misbehaves";
}

}  // namespace campaign
