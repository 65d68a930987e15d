// How Windows cuts and lengthens paths (platform/windows/files.cc); apart
// for its tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Length of the directory part of `path` in `code_page`: up to and
// including the last "\" or ":" that is not the second byte of a
// double-byte character; 0 when there is none.
std::size_t DirectoryLengthInCodePage(std::string_view path,
                                      unsigned code_page);

// The extended-length form of the full path `full`, in which the wide file
// calls reach past MAX_PATH characters: "C:\x" becomes "\\?\C:\x" and
// "\\server\share\x" becomes "\\?\UNC\server\share\x"; a path in that form
// already, or a device path ("\\.\"), stays as it is.
std::u16string ExtendedLengthForm(std::u16string_view full);

}  // namespace platform
