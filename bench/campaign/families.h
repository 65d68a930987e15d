// The families that each kind of engine file offers to damage: the fields of
// an ELF shared object (elf_families.cc) and of a PE DLL (pe_families.cc),
// read from this build's healthy file. Guards where each field lies and
// which values are worth trying in it; calls mutations.h and bytes.h.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "bench/campaign/bytes.h"
#include "bench/campaign/mutations.h"
#include "lite/EntryPoints.h"

namespace campaign {

// A file's families of fields, and the offsets where its parts begin or end.
struct Layout {
  std::vector<Family> families;
  std::vector<std::size_t> marks;  // sorted
};

// The families of a healthy ELF shared object; throws when `b` is no ELF.
Layout ParseElf(const Bytes& b);

// The families of a healthy PE DLL; throws when `b` is no PE file.
Layout ParsePe(const Bytes& b);

// NOLINTBEGIN(cppcoreguidelines-macro-usage)
#define KESTREL_NAME(symbol) #symbol,
// Whether kestrel looks `name` up in the engine: its symbol's fields weigh
// more.
inline bool IsEntryPoint(const std::string& name) {
  static const std::set<std::string> names = {
      KESTREL_ENGINE_ENTRY_POINTS(KESTREL_NAME)};
  return names.count(name) != 0;
}
#undef KESTREL_NAME
// NOLINTEND(cppcoreguidelines-macro-usage)

}  // namespace campaign
