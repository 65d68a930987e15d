// The engine file as the campaign holds it, and the small helpers that
// read, write and print it. Guards little-endian field access and files
// created with an exact mode; calls only the standard library and POSIX.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace campaign {

using Bytes = std::vector<std::uint8_t>;

// The whole file at `path`; throws when it cannot be read.
Bytes ReadAll(const std::string& path);

// The whole file at `path` as text, empty when it cannot be read.
std::string ReadText(const std::string& path);

// Creates `path`, which must not exist yet, with `size` bytes of `data` and
// exactly `mode`; throws when it cannot.
void WriteFile(const std::string& path, const std::uint8_t* data,
               std::size_t size, mode_t mode);

// `v` in lower-case hex after "0x".
std::string Hex(std::uint64_t v);

// The first `max` characters of `s` with control and high bytes escaped,
// and "..." when `s` is longer.
std::string Printable(const std::string& s, std::size_t max = 160);

// The little-endian value of `width` bytes at `at`; throws past the end.
std::uint64_t Get(const Bytes& b, std::size_t at, unsigned width);

// Stores `v` as `width` little-endian bytes at `at`; throws past the end.
void Put(Bytes& b, std::size_t at, unsigned width, std::uint64_t v);

}  // namespace campaign
