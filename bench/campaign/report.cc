// The campaign's tables and its list of failing mutants; calls outcome.h
// and campaign.h.
#include "bench/campaign/report.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>

namespace campaign {
namespace {

// The counts on one line of the table.
struct Row {
  std::size_t n = 0, crash_before = 0, crash_db = 0, crash_unload = 0, hang = 0;
  std::size_t mis_stderr = 0, mis_stdout = 0, mis_db = 0, mis_left = 0, mis = 0;
  std::size_t loaded = 0, loaded_no_db = 0, refused = 0, refused_oracle = 0;
  std::size_t refused_as_run = 0;
  std::size_t trial = 0, trial_failed = 0;
};

std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The counts of each family's line, and of the line "all" over them all.
std::map<std::string, Row> Count(const std::vector<Outcome>& outcomes) {
  std::map<std::string, Row> rows;
  for (const Outcome& o : outcomes) {
    for (const std::string& key : {o.mutant.family, std::string("all")}) {
      Row& r = rows[key];
      ++r.n;
      if (o.trial) ++r.trial;
      if (FailedTheTrial(o)) ++r.trial_failed;
      if (o.cls == "crash") {
        if (o.run.timed_out) ++r.hang;
        if (o.crash == Phase::kBeforeReport) ++r.crash_before;
        if (o.crash == Phase::kDatabase) ++r.crash_db;
        if (o.crash == Phase::kUnload) ++r.crash_unload;
      } else if (o.cls == "misbehaves") {
        ++r.mis;
        if (!o.stderr_ok) ++r.mis_stderr;
        if (!o.stdout_ok) ++r.mis_stdout;
        if (o.db != "none" && o.db != "complete") ++r.mis_db;
        if (!o.leftovers.empty() || o.dll_changed || o.processes_left)
          ++r.mis_left;
      } else if (o.cls == "loaded") {
        ++r.loaded;
      } else if (o.cls == "loaded-no-db") {
        ++r.loaded_no_db;
      } else {
        ++r.refused;
        if (o.oracle_takes) ++r.refused_oracle;
        if (o.as_run == "takes it") ++r.refused_as_run;
      }
    }
  }
  return rows;
}

// The table: a line a family, in the campaign's order, and "all" last.
void PrintTable(const Campaign& c, const std::map<std::string, Row>& rows,
                std::size_t mutants,
                std::chrono::steady_clock::time_point started) {
  std::vector<std::string> order;
  for (const Family& f : c.families) order.push_back(f.name);
  order.emplace_back("all");
  std::printf(
      "\n%s mutation campaign: %s, seed %llu, %zu mutants, %.0f s\n\n",
      c.opt.wine ? "Windows (Wine)" : "Linux", c.opt.kestrel.c_str(),
      static_cast<unsigned long long>(c.opt.seed), mutants,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
          .count());
  std::printf(
      "| family | mutants | crash, hang or abort: before the report / database "
      "step / at unload (of them hangs) "
      "| misbehaves, exit 0: stderr / wrong stdout / bad kestrel.db / files or "
      "processes left "
      "| loaded, database made | loaded, no database | refused | refused "
      "although the oracle takes it (of them, also with the run's "
      "statements) | went through the trial: all / crashed, hung or "
      "misbehaved |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (const std::string& name : order) {
    if (!rows.count(name)) continue;
    const Row& r = rows.at(name);
    const std::size_t crashes = r.crash_before + r.crash_db + r.crash_unload;
    char pct[32] = "";
    if (r.refused)
      std::snprintf(pct, sizeof pct, " (%.1f%%)",
                    100.0 * static_cast<double>(r.refused_oracle) /
                        static_cast<double>(r.refused));
    std::printf(
        "| %s | %zu | %zu: %zu / %zu / %zu (%zu) | %zu: %zu / %zu / %zu / %zu "
        "| %zu | %zu | %zu | %zu%s (%zu) | %zu / %zu |\n",
        name == "all" ? "**all**" : name.c_str(), r.n, crashes, r.crash_before,
        r.crash_db, r.crash_unload, r.hang, r.mis, r.mis_stderr, r.mis_stdout,
        r.mis_db, r.mis_left, r.loaded, r.loaded_no_db, r.refused,
        r.refused_oracle, pct, r.refused_as_run, r.trial, r.trial_failed);
  }
}

// The failing mutants by kind, and a sample of them spread over the kinds;
// returns how many failed.
std::size_t PrintFailing(const Campaign& c,
                         const std::vector<Outcome>& outcomes) {
  std::map<std::string, std::vector<const Outcome*>> failing;
  for (const Outcome& o : outcomes) {
    if (!Failing(o)) continue;
    std::string kind = o.cls;
    if (o.cls == "crash")
      kind += o.crash == Phase::kBeforeReport ? " before the report"
              : o.crash == Phase::kDatabase   ? " in the database step"
                                              : " at unload";
    if (o.cls == "refused") kind = "refused although the oracle takes it";
    failing[kind].push_back(&o);
  }
  std::size_t listed = 0, total = 0;
  for (const auto& [kind, list] : failing) total += list.size();
  std::printf(
      "\n%zu failing mutants; each is kept, as given to kestrel, in %s/kept/ID "
      "(run it again: cd %s/kept/ID && %s).\n",
      total, c.work.c_str(), c.work.c_str(),
      c.opt.wine ? "wine ./kestrel.exe" : "./kestrel");
  std::printf(
      "Make one again: %s --seed %llu --base %s/base.dll --only ID%s %s\n",
      c.self.c_str(), static_cast<unsigned long long>(c.opt.seed),
      c.work.c_str(),
      c.opt.wine
          ? (" --wine --win-oracle " + ShellQuote(c.opt.win_oracle)).c_str()
          : "",
      ShellQuote(c.opt.kestrel).c_str());
  while (listed < std::min(c.opt.sample, total)) {
    bool any = false;
    for (auto& [kind, list] : failing) {
      if (list.empty() || listed >= c.opt.sample) continue;
      const Outcome& o = *list.front();
      list.erase(list.begin());
      std::printf("- #%zu %s [%s] %s%s: %s\n", o.mutant.id, kind.c_str(),
                  o.mutant.family.c_str(), o.mutant.change.c_str(),
                  o.trial ? "" : " (loaded at once, no trial)",
                  Summary(o).c_str());
      ++listed;
      any = true;
    }
    if (!any) break;
  }
  return total;
}

}  // namespace

void WriteResults(const std::string& path,
                  const std::vector<Outcome>& outcomes) {
  std::ofstream tsv(path);
  tsv << "id\tfamily\tchange\tclass\tphase\tresult\n";
  for (const Outcome& o : outcomes)
    tsv << o.mutant.id << '\t' << o.mutant.family << '\t' << o.mutant.change
        << '\t' << o.cls << '\t' << static_cast<int>(o.crash) << '\t'
        << Summary(o) << '\n';
}

Verdict PrintReport(const Campaign& c, const std::vector<Outcome>& outcomes,
                    std::chrono::steady_clock::time_point started) {
  const std::map<std::string, Row> rows = Count(outcomes);
  PrintTable(c, rows, outcomes.size(), started);
  Verdict v;
  v.failing = PrintFailing(c, outcomes);
  const auto all = rows.find("all");
  if (all != rows.end()) v.trial_failed = all->second.trial_failed;
  std::printf("\nAll results: %s/results.tsv\n", c.work.c_str());
  return v;
}

}  // namespace campaign
