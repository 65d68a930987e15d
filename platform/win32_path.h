// How Windows cuts a path, exposed for its tests.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// Length of the directory part of `path` in `code_page`: up to and
// including the last "\" or ":" that is not the second byte of a
// double-byte character.
std::size_t DirectoryLengthInCodePage(std::string_view path,
                                      unsigned code_page);

}  // namespace platform
