// The run between the modules' start and stop steps.
#pragma once

#include <string>

namespace kestrel {

// Prints the installation UID between two rule lines, then opens the
// database beside the executable. A console write that fails escapes.
void MainBlock();

// "kestrel.db" in the directory of the executable at `executable_path`;
// empty when that path names no directory.
std::string DatabasePath(const std::string& executable_path);

// Opens (or creates) the database beside the executable and lets it go.
void DatabaseStep();

}  // namespace kestrel
