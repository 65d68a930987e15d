// The resource table of the program: the engine library image.
#include <cstdint>

#include "resources/resources.h"

// Lists the byte blocks linked into this executable, each a span from its start symbol to its end
// symbol, under the type and name that a lookup compares.
extern "C" const std::uint8_t kestrel_engine_image[];
extern "C" const std::uint8_t kestrel_engine_image_end[];
extern "C" const std::uint8_t kestrel_engine_loader_ranges[];
extern "C" const std::uint8_t kestrel_engine_loader_ranges_end[];

namespace resources {

std::span<const Resource> ProgramResources() {
  // Static, because the returned span points into it.
  static const Resource table[] = {
      {"DLL", "DLL_DB", {kestrel_engine_image, kestrel_engine_image_end}},
      {"DLL",
       "DLL_DB_LOADER",
       {kestrel_engine_loader_ranges, kestrel_engine_loader_ranges_end}},
  };
  return table;
}

}  // namespace resources
