// A resource table without the engine image, for builds that must lack it.
#include "resources/resources.h"

namespace resources {

std::span<const Resource> ProgramResources() { return {}; }

}  // namespace resources
