// The run between the modules' start and stop steps. It may call the
// database layer, root/ and platform/.
#pragma once

#include <string>

#include "platform/platform.h"

namespace kestrel {

// Prints the installation UID between two rule lines, then opens the
// database beside the executable. A console write that fails escapes.
void MainBlock(platform::System& system);

// "kestrel.db" in the directory of the executable at `executable_path`;
// empty when that path names no directory.
std::string DatabasePath(const std::string& executable_path);

// Opens (or creates) the database beside the executable and lets it go;
// does nothing when the executable's directory is not known.
void DatabaseStep(platform::System& system);

}  // namespace kestrel
