// Times kestrel against the sqlite3 tool, run by run in alternating order
// (A B A B ...), so that both sides see the same state of a shared machine.
// Prints the median of each side and the spread of the pair-by-pair ratio.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

struct Sample {
  double ms;
  long max_rss_kb;
};

// Runs argv with its output thrown away and returns how long it took.
Sample Time(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "pairs: %s failed\n", argv[0].c_str());
    std::exit(1);
  }
  return {std::chrono::duration<double, std::milli>(end - start).count(),
          usage.ru_maxrss};
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The value below which `share` of `values` lie (nearest rank).
double Percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  const auto last = static_cast<double>(values.size() - 1);
  return values[static_cast<std::size_t>(std::lround(share * last))];
}

struct Side {
  std::function<void()> prepare;  // untimed, before each run
  std::vector<std::string> argv;
};

// Returns the ratio of the medians, A over B.
double Compare(const char* title, const Side& a, const Side& b, int pairs,
               int warmup) {
  std::vector<double> times_a, times_b, ratios;
  long rss_a = 0;
  for (int i = 0; i < warmup + pairs; ++i) {
    a.prepare();
    const Sample sa = Time(a.argv);
    b.prepare();
    const Sample sb = Time(b.argv);
    if (i < warmup) continue;
    times_a.push_back(sa.ms);
    times_b.push_back(sb.ms);
    ratios.push_back(sa.ms / sb.ms);
    rss_a = std::max(rss_a, sa.max_rss_kb);
  }
  const double ratio = Median(times_a) / Median(times_b);
  std::printf(
      "%s: %d pairs, median %.3f ms against %.3f ms, ratio %.2f "
      "(pair by pair %.2f to %.2f, median %.2f); kestrel peak RSS %ld kB\n",
      title, pairs, Median(times_a), Median(times_b), ratio,
      *std::min_element(ratios.begin(), ratios.end()),
      *std::max_element(ratios.begin(), ratios.end()), Median(ratios), rss_a);
  // How much each side's runs spread: p10 to p90.
  for (const auto& [name, times] : {std::pair{"A", &times_a}, {"B", &times_b}})
    std::printf("  %s: p10 %.3f ms, p90 %.3f ms, p90/p10 %.2f\n", name,
                Percentile(*times, 0.1), Percentile(*times, 0.9),
                Percentile(*times, 0.9) / Percentile(*times, 0.1));
  return ratio;
}

void Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

}  // namespace

// pairs KESTREL_DIR SQLITE3 WORK_DIR PAIRS
// KESTREL_DIR holds a copy of kestrel used for first runs; a second copy in
// WORK_DIR/second serves the second runs.
// pairs --alternate PAIRS A B
// Times the program A against the program B, each run without arguments.
// pairs --alternate-first PAIRS A B
// The same for first runs: db.dll and kestrel.db beside each program are
// removed before each of its runs.
int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--alternate") {
    const auto nothing = [] {};
    Compare("A against B", {nothing, {argv[3]}}, {nothing, {argv[4]}},
            std::atoi(argv[2]), 5);
    return 0;
  }
  if (argc == 5 && std::string(argv[1]) == "--alternate-first") {
    const auto first_run = [](const std::string& program) {
      const std::string dir = program.substr(0, program.rfind('/') + 1);
      return [dir] {
        Remove(dir + "db.dll");
        Remove(dir + "kestrel.db");
      };
    };
    Compare("first runs, A against B", {first_run(argv[3]), {argv[3]}},
            {first_run(argv[4]), {argv[4]}}, std::atoi(argv[2]), 5);
    return 0;
  }
  if (argc != 5) {
    std::fprintf(stderr,
                 "usage: pairs FIRST_DIR SQLITE3 SECOND_DIR PAIRS\n"
                 "       pairs --alternate PAIRS A B\n"
                 "       pairs --alternate-first PAIRS A B\n");
    return 2;
  }
  const std::string first_dir = argv[1], sqlite3 = argv[2],
                    second_dir = argv[3];
  const int pairs = std::atoi(argv[4]);
  const int warmup = 5;
  const auto nothing = [] {};

  // The seven statements of a new meta table, each its own transaction.
  const std::string create =
      "CREATE TABLE IF NOT EXISTS [meta] ([rowid] PRIMARY KEY,[value] TEXT);"
      "INSERT INTO [meta] VALUES('me','kestrel.example.org');"
      "INSERT INTO [meta] VALUES('generator','kestrel');"
      "INSERT INTO [meta] VALUES('version','1.0.0.0');"
      "INSERT INTO [meta] VALUES('build','2026-12-15 10:00:00');"
      "INSERT INTO [meta] "
      "VALUES('uuid','1593049926595031810031902226350587171356');"
      "INSERT INTO [meta] "
      "VALUES('db.uuid','0909031241543851649321752727001375032567');";
  const std::string fresh = first_dir + "/fresh.db";

  const double second =
      Compare("second run against sqlite3 select 1",
              {nothing, {second_dir + "/kestrel"}},
              {nothing, {sqlite3, second_dir + "/kestrel.db", "select 1"}},
              pairs, warmup);
  const double first = Compare(
      "first run against sqlite3 creating meta",
      {[&] {
         Remove(first_dir + "/db.dll");
         Remove(first_dir + "/kestrel.db");
       },
       {first_dir + "/kestrel"}},
      {[&] { Remove(fresh); }, {sqlite3, fresh, create}}, pairs, warmup);
  Compare("the floor, /bin/true, against itself", {nothing, {"/bin/true"}},
          {nothing, {"/bin/true"}}, pairs, warmup);
  std::printf("second run / sqlite3 select 1 = %.2f\n", second);
  std::printf("first run / sqlite3 create = %.2f\n", first);
  return 0;
}
