// Prints the compile-time options of the engine that this program carries,
// one a line, as the engine itself reports them.
#include <cstdio>
#include <exception>

#include "tests/support.h"

int main() {
  try {
    const testing_support::TempDir dir;
    testing_support::WriteFile(dir / "options.db", "");
    for (const auto& row :
         testing_support::Query(dir / "options.db", "PRAGMA compile_options"))
      std::printf("%s\n", row.at(0).c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "engine_options: %s\n", error.what());
    return 1;
  }
}
