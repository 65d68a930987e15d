// Names of the temporary files from which finished files are published:
// "<target>.tmp-<pid>-<n>", so that a later run can tell whose they are.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The `n`-th temporary file that process `pid` makes beside `target`.
std::string TempName(const std::string& target, unsigned long pid, unsigned n);

// The process that made `entry`, a temporary file beside a file named
// `target_name` (or its journal); 0 when `entry` is no such file.
unsigned long TempOwner(std::string_view entry, std::string_view target_name);

}  // namespace platform
