// Prints the version and source id of the SQLite library file named on the
// command line, as the library itself reports them. Run at configure time.
#include <dlfcn.h>

#include <cstdio>
#include <memory>

namespace {

struct Unload {
  void operator()(void* library) const { ::dlclose(library); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::unique_ptr<void, Unload> library(
      ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL));
  if (!library) {
    std::fprintf(stderr, "%s\n", ::dlerror());
    return 1;
  }
  using Text = const char* (*)();
  const auto version =
      reinterpret_cast<Text>(::dlsym(library.get(), "sqlite3_libversion"));
  const auto source =
      reinterpret_cast<Text>(::dlsym(library.get(), "sqlite3_sourceid"));
  if (version == nullptr || source == nullptr) return 1;
  std::printf("%s\n%s\n", version(), source());
  return 0;
}
