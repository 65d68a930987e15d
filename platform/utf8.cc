/*
 * Converts between UTF-8 bytes and UTF-16 units. Decoding asks ValidSequenceLength at each
 * position whether a well-formed sequence starts there: if so, its code point is appended, and if
 * not, that one byte is escaped as a lone low surrogate. Both public encoders run through Encode,
 * which joins surrogate pairs first and then, by its flag, turns escapes back into bytes or
 * replaces them.
 */
#include "platform/utf8.h"

#include <cstdint>

namespace platform {
namespace {

constexpr char16_t kEscapeBase = 0xDC00;  // + byte, for bytes 0x80..0xFF

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the valid sequence that starts at `at`, or 0 when the byte
// there does not start one.
std::size_t ValidSequenceLength(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(bytes[at + i]);
  };
  // Needs `at` < bytes.size(): the lead byte is read without a check of its own.
  const std::size_t left = bytes.size() - at;
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
  if (lead >= 0xC2 && lead <= 0xDF)
    return left >= 2 && IsContinuation(byte(1)) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (left < 3 || !IsContinuation(byte(1)) || !IsContinuation(byte(2)))
      return 0;
    if (lead == 0xE0 && byte(1) < 0xA0) return 0;  // overlong
    if (lead == 0xED && byte(1) > 0x9F) return 0;  // a surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (left < 4 || !IsContinuation(byte(1)) || !IsContinuation(byte(2)) ||
        !IsContinuation(byte(3)))
      return 0;
    if (lead == 0xF0 && byte(1) < 0x90) return 0;  // overlong
    if (lead == 0xF4 && byte(1) > 0x8F) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

void AppendCodePoint(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
    return;
  }
  // U+1F600 leaves 0xF600 here: the upper ten bits, 0x3D, give D83D and the lower ten, 0x200, give
  // DE00.
  cp -= 0x10000;
  out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
  out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::u16string DecodeUtf8(std::string_view bytes) {
  std::u16string out;
  // Enough for any input, since no sequence gives more units than it has bytes; four bytes give
  // two.
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t length = ValidSequenceLength(bytes, at);
    const auto lead = static_cast<unsigned char>(bytes[at]);
    if (length == 0) {
      // ASCII always has length 1, so only bytes from 0x80 up get here. Just one byte is consumed:
      // E2 82 41 becomes DCE2, DC82 and "A".
      out.push_back(static_cast<char16_t>(kEscapeBase + lead));
      ++at;
      continue;
    }
    // The shift leaves the lead's payload bits: mask 0x1F for length 2, 0x0F for 3, 0x07 for 4. E2
    // 82 AC starts as 2 and ends as 0x20AC.
    char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i)
      cp = (cp << 6) | (static_cast<unsigned char>(bytes[at + i]) & 0x3F);
    AppendCodePoint(out, cp);
    at += length;
  }
  return out;
}

namespace {

std::string Encode(std::u16string_view text, bool keep_bytes) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    // Pairs must be tested before escapes, because a pair's low half can lie in DC80..DCFF too:
    // D83D DC80 is U+1F480, not a stray byte 0x80.
    if (IsHighSurrogate(unit) && i + 1 < text.size() &&
        IsLowSurrogate(text[i + 1])) {
      const char32_t cp = 0x10000 + ((char32_t{unit} - 0xD800U) << 10U) +
                          (text[i + 1] - 0xDC00U);
      AppendUtf8(out, cp);
      ++i;
    } else if (keep_bytes && unit >= kEscapeBase + 0x80 &&
               unit <= kEscapeBase + 0xFF) {
      out.push_back(static_cast<char>(unit - kEscapeBase));
    } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      AppendUtf8(out, 0xFFFD);
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

}  // namespace

std::string EncodeUtf8(std::u16string_view text) { return Encode(text, true); }

std::string EncodeValidUtf8(std::u16string_view text) {
  return Encode(text, false);
}

}  // namespace platform
