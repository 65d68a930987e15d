// UTF-8 <-> UTF-16 in which no byte is ever lost: a byte that is not part
// of valid UTF-8 travels as the lone surrogate U+DC80..U+DCFF and comes
// back as the same byte. Paths on Linux are bytes, and must round-trip.
#pragma once

#include <string>
#include <string_view>

namespace platform {

std::u16string DecodeUtf8(std::string_view bytes);

// Lone surrogates outside U+DC80..U+DCFF have no byte to stand for and
// become U+FFFD.
std::string EncodeUtf8(std::u16string_view text);

// Valid UTF-8 only, for text that is stored rather than a path: every lone
// surrogate, those that carry a byte too, becomes U+FFFD.
std::string EncodeValidUtf8(std::u16string_view text);

}  // namespace platform
