#pragma once

#include <string>
#include <string_view>

namespace platform {

// The separator between hours and minutes in a strftime-style time format
// ("%H:%M:%S" gives ":"); ":" when the format does not show it as one
// character, and empty when the two stand side by side.
std::string TimeSeparatorFromFormat(std::string_view format);

}  // namespace platform
