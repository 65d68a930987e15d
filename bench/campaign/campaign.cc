// Setting a campaign up, and laying out and checking one run of kestrel;
// calls runner.h, families.h, mutations.h and bytes.h.
#include "bench/campaign/campaign.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "bench/campaign/families.h"
#include "bench/campaign/runner.h"
#include "lite/EntryPoints.h"

namespace campaign {
namespace {

namespace fs = std::filesystem;

using ULite::kStampDistance;
constexpr char kRule[] = "-------------------------------------------------";

}  // namespace

std::string ExpectedUID(const Bytes& file) {
  if (file.size() < kStampDistance) return std::string(40, '0');
  const std::size_t at = file.size() - kStampDistance;
  const auto big = [&](std::size_t i) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = (v << 8) | file[at + i + k];
    return v;
  };
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%010u%05u%05u%010u%010u",
                static_cast<unsigned>(Get(file, at, 4)),
                static_cast<unsigned>(Get(file, at + 4, 2)),
                static_cast<unsigned>(Get(file, at + 6, 2)), big(8), big(12));
  return buffer;
}

std::string ExpectedReport(const std::string& uid) {
  return std::string(kRule) + "\r\n  uuid=" + uid + "\r\n" + kRule + "\r\n";
}

bool Campaign::ThroughTrial(const Mutant& m) const {
  if (m.bytes.size() != base.size()) return true;
  for (const auto& [offset, length] : compared)
    if (offset + length > base.size() ||
        !std::equal(base.begin() + static_cast<std::ptrdiff_t>(offset),
                    base.begin() + static_cast<std::ptrdiff_t>(offset + length),
                    m.bytes.begin() + static_cast<std::ptrdiff_t>(offset)))
      return true;
  return false;
}

Mutant Campaign::Make(std::size_t id) const {
  return MakeMutant(opt.seed, families, marks, base, id);
}

std::string Campaign::Exe() const {
  return opt.wine ? "kestrel.exe" : "kestrel";
}

std::vector<std::string> Campaign::Command(const std::string& dir) const {
  if (opt.wine) return {"/usr/bin/env", "wine", dir + "/" + Exe()};
  return {dir + "/" + Exe()};
}

void Campaign::Prepare(const std::string& dir, const Mutant& m) const {
  fs::remove_all(dir);
  fs::create_directories(dir);
  WriteFile(dir + "/" + Exe(), executable.data(), executable.size(), 0755);
  WriteFile(dir + "/db.dll", m.bytes.data(), m.bytes.size(), 0644);
}

std::string Campaign::CheckDatabase(const std::string& db,
                                    const std::string& scratch,
                                    const std::string& uid) const {
  const std::string copy = scratch + "/check.db";
  fs::remove(copy);
  fs::copy_file(db, copy);
  fs::create_directories(scratch + "/q");
  // Whole, with the schema a run writes, then its rows.
  const std::string sql =
      "PRAGMA integrity_check; SELECT group_concat(sql, ';') FROM "
      "sqlite_master; SELECT rowid || '=' || value FROM meta ORDER BY rowid;";
  const RunResult r = Run({sqlite3, "-batch", "-readonly", copy, sql}, scratch,
                          scratch + "/q", 20);
  fs::remove(copy);
  if (r.timed_out || !WIFEXITED(r.status) || WEXITSTATUS(r.status))
    return "unreadable (" + Printable(r.err, 80) + ")";
  std::map<std::string, std::string> rows;
  std::istringstream lines(r.out);
  std::string integrity, schema;
  std::getline(lines, integrity);
  std::getline(lines, schema);
  if (integrity != "ok") return "damaged (" + Printable(integrity, 80) + ")";
  if (schema != "CREATE TABLE [meta] ([rowid] PRIMARY KEY,[value] TEXT)")
    return "schema " + Printable(schema, 80);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) rows[line.substr(0, eq)] = line.substr(eq + 1);
  }
  for (const char* k :
       {"me", "generator", "version", "build", "uuid", "db.uuid"})
    if (!rows.count(k)) return std::string("no ") + k + " row";
  if (rows.size() != 6) return std::to_string(rows.size()) + " rows";
  if (rows["uuid"] != uid) return "uuid " + rows["uuid"];
  return "complete";
}

Campaign SetUp(const Options& opt) {
  Campaign c;
  c.opt = opt;
  c.self = fs::read_symlink("/proc/self/exe").string();
  c.executable = ReadAll(opt.kestrel);
  c.linux_oracle =
      (fs::path(c.self).parent_path() / "kestrel_mutation_oracle").string();
  if (!opt.wine && !fs::exists(c.linux_oracle))
    throw std::runtime_error("no " + c.linux_oracle);
  c.sqlite3 = "/usr/bin/sqlite3";
  if (!fs::exists(c.sqlite3))
    throw std::runtime_error(
        "no /usr/bin/sqlite3 (scripts/install-deps bench)");
  if (opt.work.empty()) {
    char tmpl[] = "/tmp/kestrel-campaign.XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("no temporary directory");
    c.opt.work = tmpl;
  }
  c.work = fs::absolute(c.opt.work).string();
  const std::string& work = c.work;
  fs::create_directories(work);

  // The healthy file: written by this build on its first run.
  if (opt.base.empty()) {
    const std::string dir = work + "/first-run";
    fs::remove_all(dir);
    fs::create_directories(dir);
    WriteFile(dir + "/" + c.Exe(), c.executable.data(), c.executable.size(),
              0755);
    const RunResult r = Run(c.Command(dir), dir, work, c.opt.timeout);
    c.base = ReadAll(dir + "/db.dll");
    const std::string db =
        c.CheckDatabase(dir + "/kestrel.db", work, ExpectedUID(c.base));
    if (r.out != ExpectedReport(ExpectedUID(c.base)) || !r.err.empty() ||
        db != "complete" || r.timed_out || r.status != 0)
      throw std::runtime_error(
          "the first run is not healthy: " + DescribeStatus(r) + ", stdout \"" +
          Printable(r.out) + "\", stderr \"" + Printable(r.err) +
          "\", kestrel.db " + db);
    fs::copy_file(dir + "/db.dll", work + "/base.dll",
                  fs::copy_options::overwrite_existing);
    fs::remove_all(dir);
  } else {
    c.base = ReadAll(opt.base);
    if (fs::absolute(opt.base) != work + "/base.dll")
      fs::copy_file(opt.base, work + "/base.dll",
                    fs::copy_options::overwrite_existing);
  }

  // kestrel compares all of the file but the 16 stamp bytes.
  if (c.base.size() > kStampDistance)
    c.compared = {{0, c.base.size() - kStampDistance},
                  {c.base.size() - (kStampDistance - 16), kStampDistance - 16}};

  Layout layout = opt.wine ? ParsePe(c.base) : ParseElf(c.base);
  c.families = ChooseFamilies(std::move(layout.families), opt.families);
  c.marks = std::move(layout.marks);
  return c;
}

}  // namespace campaign
