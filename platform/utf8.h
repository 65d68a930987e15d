// UTF-8 <-> UTF-16 conversions that lose no byte: a byte that is not part of
// valid UTF-8 becomes the lone surrogate U+DC80..U+DCFF, and turns back into
// the same byte. Paths on Linux are bytes, and must survive the round trip.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// `bytes` as UTF-16, each byte outside valid UTF-8 as U+DC00 plus the byte.
std::u16string DecodeUtf8(std::string_view bytes);

// `text` as UTF-8, each of U+DC80..U+DCFF back as the byte it stands for.
// Any other lone surrogate has no byte to stand for and becomes U+FFFD.
std::string EncodeUtf8(std::u16string_view text);

// `text` as valid UTF-8 only, for text that is stored rather than used as a
// path: every lone surrogate, those that carry a byte too, becomes U+FFFD.
std::string EncodeValidUtf8(std::u16string_view text);

}  // namespace platform
