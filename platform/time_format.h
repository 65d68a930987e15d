// Reads the time separator out of a locale's time format, for TimeSeparator
// on Linux; apart so that tests can call it.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The separator of hours, minutes and seconds in a strftime-style time
// `format` ("%H:%M:%S" gives ":"). It is the one character that stands both
// between hours and minutes and between minutes and seconds; empty when
// the numbers stand side by side; and ":" in every other case.
std::string TimeSeparatorFromFormat(std::string_view format);

}  // namespace platform
