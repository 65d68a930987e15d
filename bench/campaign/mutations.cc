// The mutation primitives and the round robin over the families; calls
// bytes.h only.
#include "bench/campaign/mutations.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>

namespace campaign {
namespace {

constexpr std::size_t kEarly = std::size_t{200} * 1024;  // "the first 200 KB"

std::uint64_t Mask(unsigned width) {
  return width == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * width)) - 1;
}

// A new value for a field: noise of several kinds, the field's own
// choices, and values near the file's size.
std::uint64_t NewValue(std::mt19937_64& rng, const Field& f, std::uint64_t old,
                       std::uint64_t file_size) {
  const std::uint64_t mask = Mask(f.width);
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::uint64_t v = old;
    const int kind = static_cast<int>(rng() % (f.choices.empty() ? 9 : 12));
    const std::uint64_t small = 1 + rng() % 16;
    switch (kind) {
      case 0:
        v ^= std::uint64_t{1} << (rng() % (std::uint64_t{8} * f.width));
        break;
      case 1: {
        const unsigned byte = static_cast<unsigned>(rng() % f.width);
        v = (v & ~(std::uint64_t{0xff} << (8 * byte))) |
            ((rng() & 0xff) << (8 * byte));
        break;
      }
      case 2:
        v = 0;
        break;
      case 3:
        v = mask;
        break;
      case 4:
        v = rng() % 2 ? old + small : old - small;
        break;
      case 5:
        v = rng() % 2 ? old + 0x1000 * small : old - 0x1000 * small;
        break;
      case 6:
        v = file_size + small - 8;
        break;
      case 7:
        v = rng();
        break;
      case 8:
        v = rng() % 2 ? old * 2 : old / 2;
        break;
      default:
        v = f.choices[rng() % f.choices.size()];
        break;
    }
    v &= mask;
    if (v != old) return v;
  }
  return old ^ 1;
}

std::string ApplyField(std::mt19937_64& rng, const Field& f, Bytes& b) {
  const std::uint64_t old = Get(b, f.offset, f.width);
  const std::uint64_t v = NewValue(rng, f, old, b.size());
  Put(b, f.offset, f.width, v);
  return f.name + " @" + Hex(f.offset) + ": " + Hex(old) + " -> " + Hex(v);
}

const Field& PickField(std::mt19937_64& rng, const std::vector<Field>& fields) {
  std::uint64_t total = 0;
  for (const Field& f : fields) total += static_cast<std::uint64_t>(f.weight);
  std::uint64_t at = rng() % total;
  for (const Field& f : fields) {
    if (at < static_cast<std::uint64_t>(f.weight)) return f;
    at -= static_cast<std::uint64_t>(f.weight);
  }
  return fields.back();
}

std::string Flip(std::mt19937_64& rng, Bytes& b, std::size_t from,
                 std::size_t to) {
  const std::size_t at = from + rng() % (to - from);
  const std::uint8_t old = b[at];
  if (rng() % 2) {
    b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
  } else {
    do b[at] = static_cast<std::uint8_t>(rng());
    while (b[at] == old);
  }
  return "byte @" + Hex(at) + ": " + Hex(old) + " -> " + Hex(b[at]);
}

// Sizes to cut at: anywhere, small ones, and around the places where the
// file's parts begin and end (a file written part way).
std::string Truncate(std::mt19937_64& rng, Bytes& b,
                     const std::vector<std::size_t>& marks) {
  const std::size_t size = b.size();
  std::size_t to = 0;
  switch (rng() % 5) {
    case 0:
      to = rng() % size;
      break;
    case 1:
      to = rng() % 4096;
      break;
    case 2:
      to = static_cast<std::size_t>(
          std::exp2(static_cast<double>(rng() % 2048) / 2048.0 *
                    std::log2(static_cast<double>(size))));
      break;
    case 3:
      to = size - 1 - rng() % 1024;
      break;
    default: {
      const std::size_t mark =
          marks.empty() ? size / 2 : marks[rng() % marks.size()];
      const std::int64_t delta = static_cast<std::int64_t>(rng() % 33) - 16;
      to = static_cast<std::size_t>(
          std::clamp<std::int64_t>(static_cast<std::int64_t>(mark) + delta, 0,
                                   static_cast<std::int64_t>(size) - 1));
    }
  }
  to = std::min(to, size - 1);
  b.resize(to);
  return "cut to " + std::to_string(to) + " of " + std::to_string(size) +
         " bytes";
}

}  // namespace

Field MakeField(std::size_t at, unsigned width, std::string name,
                std::vector<std::uint64_t> choices, int weight) {
  return Field{at, width, std::move(name), std::move(choices), weight};
}

std::vector<Family> ChooseFamilies(std::vector<Family> format,
                                   const std::string& wanted) {
  format.push_back({"truncate", "truncations at many sizes", {}});
  format.push_back({"flip-first-200k", "byte flips in the first 200 KB", {}});
  format.push_back(
      {"flip-beyond-200k", "byte flips past 200 KB (code and data)", {}});
  std::set<std::string> names;
  for (std::size_t p = 0; p < wanted.size();) {
    const std::size_t q = std::min(wanted.find(',', p), wanted.size());
    names.insert(wanted.substr(p, q - p));
    p = q + 1;
  }
  std::vector<Family> chosen;
  for (Family& f : format)
    if ((names.empty() || names.count(f.name)) &&
        (!f.fields.empty() || f.name == "truncate" ||
         f.name.rfind("flip", 0) == 0))
      chosen.push_back(std::move(f));
  if (chosen.empty()) throw std::runtime_error("no family to mutate");
  return chosen;
}

Mutant MakeMutant(std::uint64_t seed, const std::vector<Family>& families,
                  const std::vector<std::size_t>& marks, const Bytes& base,
                  std::size_t id) {
  std::seed_seq seq{static_cast<std::uint32_t>(seed),
                    static_cast<std::uint32_t>(seed >> 32),
                    static_cast<std::uint32_t>(id), 0x6b657374u};
  std::mt19937_64 rng(seq);
  Mutant m;
  m.id = id;
  const Family& f = families[id % families.size()];
  m.family = f.name;
  m.bytes = base;
  if (f.name == "truncate")
    m.change = Truncate(rng, m.bytes, marks);
  else if (f.name == "flip-first-200k")
    m.change = Flip(rng, m.bytes, 0, std::min(kEarly, base.size()));
  else if (f.name == "flip-beyond-200k")
    m.change = Flip(rng, m.bytes, kEarly, base.size());
  else
    m.change = ApplyField(rng, PickField(rng, f.fields), m.bytes);
  return m;
}

}  // namespace campaign
