// The resource table of the program: the engine library image.
#include <cstdint>

#include "resources/resources.h"

extern "C" const std::uint8_t kestrel_engine_image[];
extern "C" const std::uint8_t kestrel_engine_image_end[];

namespace resources {

std::span<const Resource> ProgramResources() {
  static const Resource table[] = {
      {"DLL", "DLL_DB", {kestrel_engine_image, kestrel_engine_image_end}},
  };
  return table;
}

}  // namespace resources
