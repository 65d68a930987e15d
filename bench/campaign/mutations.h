// How one mutant is made: the fields a family may damage, the values tried
// in them, byte flips and cuts, and which family mutant N belongs to.
// Guards that a seed and a mutant's number alone decide the mutant, so that
// --only makes again what a campaign ran; calls bytes.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/campaign/bytes.h"

namespace campaign {

// One field of the healthy file that a family may damage.
struct Field {
  std::size_t offset;
  unsigned width;  // 1, 2, 4 or 8 bytes
  std::string name;
  std::vector<std::uint64_t> choices;  // values worth trying besides noise
  int weight = 1;
};

// A set of fields damaged alike, one line of the table.
struct Family {
  std::string name;
  std::string what;
  std::vector<Field> fields;  // empty for truncations and flips
};

// One damaged copy of the healthy file.
struct Mutant {
  std::size_t id = 0;
  std::string family;
  std::string change;  // what was done, for the reader
  Bytes bytes;
};

// A field of `width` bytes at `at`, with its choices and its weight among
// the family's fields.
Field MakeField(std::size_t at, unsigned width, std::string name,
                std::vector<std::uint64_t> choices = {}, int weight = 1);

// The families a campaign runs: those of the file's format that have
// fields, then truncations and byte flips, all restricted to the
// comma-separated names in `wanted` unless it is empty; throws when none is
// left.
std::vector<Family> ChooseFamilies(std::vector<Family> format,
                                   const std::string& wanted);

// Mutant `id` of `base`: of family id % families.size(), its damage drawn
// from a generator seeded by `seed` and `id`; `marks` are the offsets where
// the file's parts begin or end, for cuts near them.
Mutant MakeMutant(std::uint64_t seed, const std::vector<Family>& families,
                  const std::vector<std::size_t>& marks, const Bytes& base,
                  std::size_t id);

}  // namespace campaign
