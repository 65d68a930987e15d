#include "platform/pe_check.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

namespace platform {
namespace {

using U64 = std::uint64_t;

// The loader of this build takes PE32+ images with 64-bit pointers, or
// PE32 ones with 32-bit pointers; the offsets below that move with the
// pointer width follow from it.
constexpr U64 kPointer = sizeof(void*);
constexpr bool kWide = kPointer == 8;
constexpr std::uint16_t kMagic = kWide ? 0x20b : 0x10b;
constexpr U64 kOrdinalFlag = U64{1} << (8 * kPointer - 1);

// The optional header.
constexpr U64 kEntryPointAt = 16;
constexpr U64 kImageBaseAt = kWide ? 24 : 28;
constexpr U64 kSectionAlignmentAt = 32;
constexpr U64 kFileAlignmentAt = 36;
constexpr U64 kImageSizeAt = 56;
constexpr U64 kHeadersSizeAt = 60;
constexpr U64 kDirectoriesAt = kWide ? 112 : 96;
constexpr U64 kDirectoryCountAt = kDirectoriesAt - 4;

// The file header and section headers.
constexpr U64 kFileHeaderBytes = 24;  // with the signature before it
constexpr U64 kSectionHeaderBytes = 40;
constexpr U64 kMostSections = 96;  // the Windows loader refuses more
constexpr std::uint16_t kExecutableImage = 0x0002;
constexpr std::uint16_t kDll = 0x2000;
constexpr std::uint32_t kCodeSection = 0x00000020;
constexpr std::uint32_t kExecutableSection = 0x20000000;
constexpr std::uint32_t kReadableSection = 0x40000000;
constexpr std::uint32_t kWritableSection = 0x80000000;
// The loader maps a section's data from its file offset rounded down to
// this; any other offset would load other bytes than the ones checked.
constexpr U64 kSector = 0x200;

// The load configuration: the fields after the security cookie are
// pointers or counts of the pointer width.
constexpr U64 kCookieAt = kWide ? 88 : 60;
constexpr U64 kSafeHandlersAt = kCookieAt + kPointer;
constexpr U64 kGuardCheckAt = kCookieAt + 3 * kPointer;
constexpr U64 kGuardTableAt = kCookieAt + 5 * kPointer;
constexpr U64 kGuardFlagsAt = kCookieAt + 7 * kPointer;
constexpr std::uint32_t kGuardInstrumented = 0x100;

// Thrown inside the check, caught at its top.
struct Failure {
  PeFault fault;
};

void Require(bool holds, PeFault fault) {
  if (!holds) throw Failure{fault};
}

// A little-endian number, whatever the byte order of this machine.
template <typename T>
T Le(const std::uint8_t* at) {
  T value = 0;
  for (std::size_t i = sizeof(T); i-- > 0;)
    value = static_cast<T>((value << 8) | at[i]);
  return value;
}

// Every value here is at most 32 bits wide and every alignment a power of
// two of at most 32 bits, so that 64-bit sums cannot overflow.
U64 AlignUp(U64 value, U64 alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

bool PowerOfTwo(U64 value) { return value != 0 && (value & (value - 1)) == 0; }

struct Section {
  U64 address;  // in the image
  U64 extent;   // mapped, a multiple of the section alignment
  U64 offset;   // of its data in the file
  U64 backed;   // bytes of the mapped extent that the file fills
  std::uint32_t flags;
};

// Where the file fills the loaded image at an address, and how many bytes
// it fills from there on.
struct Place {
  U64 offset;
  U64 left;
};

class Checker {
 public:
  Checker(U64 size, const PeReader& read)
      : size_(size), read_(read), budget_(4 * size + kWindow) {}

  void Run() {
    ReadHeaders();
    ReadSections();
    if (entry_point_ != 0)
      Require(InCode(entry_point_), PeFault::kHeaders);  // DllMain
    CheckExports();
    CheckImports();
    CheckDelayImports();
    CheckRelocations();
    CheckTls();
    CheckLoadConfig();
    CheckResources();
    for (const PeDirectory d : {kPeException, kPeBoundImport, kPeRuntimeHeader})
      if (const auto dir = Dir(d))
        Require(Backed(dir->rva, dir->size), PeFault::kDirectories);
    // The loader writes the imported addresses there.
    if (const auto dir = Dir(kPeImportAddresses))
      Require(InImage(dir->rva, dir->size), PeFault::kDirectories);
  }

 private:
  // ---- Reading ----

  void ReadFile(U64 offset, std::uint8_t* out, U64 n) const {
    Require(offset <= size_ && n <= size_ - offset, PeFault::kCutShort);
    Require(read_(offset, {out, static_cast<std::size_t>(n)}),
            PeFault::kUnreadable);
  }

  // `n` bytes of the file at `offset` (n <= kWindow, inside the file).
  // Tables are walked in small steps through a few places at once (an
  // array and the names it points to): each step is taken from one of a
  // few windows, each read once, not read on its own.
  const std::uint8_t* FileBytes(U64 offset, U64 n) {
    Require(offset <= size_ && n <= size_ - offset, PeFault::kCutShort);
    for (Window& w : windows_)
      if (offset >= w.at && offset - w.at <= w.bytes.size() &&
          n <= w.bytes.size() - (offset - w.at))
        return w.bytes.data() + (offset - w.at);
    // Every piece of at most kWindow bytes fits in the window that starts
    // at the boundary before it.
    Window& w = windows_[next_window_];
    next_window_ = (next_window_ + 1) % kWindows;
    w.at = offset & ~(kWindow - 1);
    w.bytes.resize(std::min<U64>(2 * kWindow, size_ - w.at));
    ReadFile(w.at, w.bytes.data(), w.bytes.size());
    return w.bytes.data() + (offset - w.at);
  }

  // Walks that a damaged file could make long (tables that share entries,
  // names read over and over) stop after a few times the file's size.
  void Spend(U64 bytes) {
    Require(bytes <= budget_, PeFault::kTables);
    budget_ -= bytes;
  }

  // ---- The image as the loader maps it ----

  // Whether [rva, rva + n) lies in the mapped image.
  bool InImage(U64 rva, U64 n) const { return rva <= end_ && n <= end_ - rva; }

  bool InCode(U64 rva) const {
    return std::any_of(sections_.begin(), sections_.end(), [&](auto& s) {
      return (s.flags & (kCodeSection | kExecutableSection)) != 0 &&
             rva >= s.address && rva - s.address < s.extent;
    });
  }

  // Whether [rva, rva + n) lies in one section that may be written.
  bool Writable(U64 rva, U64 n) const {
    return std::any_of(sections_.begin(), sections_.end(), [&](auto& s) {
      return (s.flags & kWritableSection) != 0 && rva >= s.address &&
             rva - s.address <= s.extent && n <= s.extent - (rva - s.address);
    });
  }

  // Where the file fills the image at `rva`, in memory the loader may
  // read: in the headers or in the data of one readable section.
  std::optional<Place> Locate(U64 rva) const {
    if (rva < headers_) return Place{rva, headers_ - rva};
    for (const Section& s : sections_)
      if ((s.flags & kReadableSection) != 0 && rva >= s.address &&
          rva - s.address < s.backed)
        return Place{s.offset + (rva - s.address),
                     s.backed - (rva - s.address)};
    return std::nullopt;
  }

  // Whether the file fills all of [rva, rva + n) in the image: a table the
  // loader reads must hold what the file says, not zeros.
  bool Backed(U64 rva, U64 n) const {
    if (n == 0) return InImage(rva, 0);
    const std::optional<Place> place = Locate(rva);
    return place.has_value() && n <= place->left;
  }

  template <typename T>
  T Item(U64 rva, PeFault fault = PeFault::kTables) {
    const std::optional<Place> place = Locate(rva);
    Require(place.has_value() && sizeof(T) <= place->left, fault);
    Spend(sizeof(T));
    return Le<T>(FileBytes(place->offset, sizeof(T)));
  }

  U64 Pointer(U64 rva, PeFault fault = PeFault::kTables) {
    if constexpr (kWide) return Item<std::uint64_t>(rva, fault);
    return Item<std::uint32_t>(rva, fault);
  }

  // The image address of a pointer the file holds for the image at its
  // preferred base (the loader relocates it by the same amount).
  U64 Rva(U64 address) const {
    Require(address >= image_base_ && address - image_base_ < end_,
            PeFault::kTables);
    return address - image_base_;
  }

  // A name that the loader reads: ended by a zero inside the file's data.
  void CheckName(U64 rva) {
    std::optional<Place> place = Locate(rva);
    Require(place.has_value(), PeFault::kTables);
    for (U64 offset = place->offset, left = place->left;;) {
      Require(left > 0, PeFault::kTables);
      const U64 step = std::min<U64>(left, kWindow);
      const std::uint8_t* bytes = FileBytes(offset, step);
      if (const void* zero = std::memchr(bytes, 0, step)) {
        Spend(static_cast<const std::uint8_t*>(zero) - bytes + 1);
        return;
      }
      Spend(step);
      offset += step;
      left -= step;
    }
  }

  // ---- Headers and sections ----

  void ReadHeaders() {
    std::uint8_t dos[64];
    ReadFile(0, dos, sizeof dos);
    Require(dos[0] == 'M' && dos[1] == 'Z', PeFault::kNotForThisSystem);
    const U64 pe = Le<std::uint32_t>(dos + 60);
    std::uint8_t file[kFileHeaderBytes];
    ReadFile(pe, file, sizeof file);
    Require(std::memcmp(file, "PE\0\0", 4) == 0, PeFault::kNotForThisSystem);
    const auto characteristics = Le<std::uint16_t>(file + 22);
    Require(Le<std::uint16_t>(file + 4) == kPeMachine &&
                (characteristics & (kExecutableImage | kDll)) ==
                    (kExecutableImage | kDll),
            PeFault::kNotForThisSystem);
    section_count_ = Le<std::uint16_t>(file + 6);
    const U64 optional_size = Le<std::uint16_t>(file + 20);
    Require(optional_size >= 2, PeFault::kHeaders);
    std::vector<std::uint8_t> optional(optional_size);
    ReadFile(pe + kFileHeaderBytes, optional.data(), optional_size);
    Require(Le<std::uint16_t>(optional.data()) == kMagic,
            PeFault::kNotForThisSystem);
    Require(optional_size >= kDirectoriesAt, PeFault::kHeaders);
    const std::uint8_t* o = optional.data();
    entry_point_ = Le<std::uint32_t>(o + kEntryPointAt);
    image_base_ = kWide ? Le<std::uint64_t>(o + kImageBaseAt)
                        : Le<std::uint32_t>(o + kImageBaseAt);
    section_alignment_ = Le<std::uint32_t>(o + kSectionAlignmentAt);
    const U64 file_alignment = Le<std::uint32_t>(o + kFileAlignmentAt);
    image_size_ = Le<std::uint32_t>(o + kImageSizeAt);
    headers_ = Le<std::uint32_t>(o + kHeadersSizeAt);
    Require(PowerOfTwo(section_alignment_) && PowerOfTwo(file_alignment) &&
                file_alignment <= section_alignment_,
            PeFault::kHeaders);
    // The directories the loader reads must lie in the optional header.
    directory_count_ = std::min<U64>(Le<std::uint32_t>(o + kDirectoryCountAt),
                                     kPeDirectorySlots);
    Require(kDirectoriesAt + 8 * directory_count_ <= optional_size,
            PeFault::kHeaders);
    for (U64 i = 0; i < directory_count_; ++i)
      directories_[i] = {Le<std::uint32_t>(o + kDirectoriesAt + 8 * i),
                         Le<std::uint32_t>(o + kDirectoriesAt + 8 * i + 4)};
    // The headers, section table included, are mapped from the file.
    table_at_ = pe + kFileHeaderBytes + optional_size;
    Require(section_count_ > 0 && section_count_ <= kMostSections &&
                table_at_ + section_count_ * kSectionHeaderBytes <= headers_ &&
                headers_ <= image_size_,
            PeFault::kHeaders);
    Require(headers_ <= size_, PeFault::kCutShort);
  }

  void ReadSections() {
    std::vector<std::uint8_t> table(section_count_ * kSectionHeaderBytes);
    ReadFile(table_at_, table.data(), table.size());
    // The loader places the sections end to end after the headers, in
    // order: one elsewhere would overlap another or leave a hole.
    U64 next = AlignUp(headers_, section_alignment_);
    for (U64 i = 0; i < section_count_; ++i) {
      const std::uint8_t* h = table.data() + i * kSectionHeaderBytes;
      const U64 virtual_size = Le<std::uint32_t>(h + 8);
      const U64 address = Le<std::uint32_t>(h + 12);
      const U64 raw_size = Le<std::uint32_t>(h + 16);
      const U64 raw_at = Le<std::uint32_t>(h + 20);
      const U64 extent = AlignUp(virtual_size != 0 ? virtual_size : raw_size,
                                 section_alignment_);
      Require(address == next &&
                  address + extent <= AlignUp(image_size_, section_alignment_),
              PeFault::kSections);
      next = address + extent;
      // No file offset at all means memory of zeros.
      const U64 backed = raw_at == 0 ? 0 : std::min(raw_size, extent);
      Require(raw_at + backed <= size_, PeFault::kCutShort);
      Require(backed == 0 || raw_at % kSector == 0, PeFault::kSections);
      sections_.push_back(
          {address, extent, raw_at, backed, Le<std::uint32_t>(h + 36)});
    }
    end_ = next;
  }

  struct Range {
    U64 rva;
    U64 size;
  };

  // A directory the image has: an address of 0 says it has none.
  std::optional<Range> Dir(PeDirectory d) const {
    if (static_cast<U64>(d) >= directory_count_ || directories_[d].rva == 0)
      return std::nullopt;
    return directories_[d];
  }

  // ---- Exports ----

  void CheckExports() {
    const std::optional<Range> dir = Dir(kPeExport);
    if (!dir) return;
    constexpr U64 kBytes = 40;
    Require(Backed(dir->rva, std::max(dir->size, kBytes)),
            PeFault::kDirectories);
    const U64 at = dir->rva;
    const U64 functions = Item<std::uint32_t>(at + 20);
    const U64 names = Item<std::uint32_t>(at + 24);
    const U64 addresses = Item<std::uint32_t>(at + 28);
    const U64 name_table = Item<std::uint32_t>(at + 32);
    const U64 ordinals = Item<std::uint32_t>(at + 36);
    Require(Backed(addresses, 4 * functions) && Backed(name_table, 4 * names) &&
                Backed(ordinals, 2 * names),
            PeFault::kTables);
    read_later_.insert(read_later_.end(), {{at, kBytes},
                                           {addresses, 4 * functions},
                                           {name_table, 4 * names},
                                           {ordinals, 2 * names}});
    // An address inside the export directory names a function of another
    // library, which the loader reads as a string.
    for (U64 i = 0; i < functions; ++i) {
      const U64 function = Item<std::uint32_t>(addresses + 4 * i);
      if (function == 0) continue;
      Require(InImage(function, 1), PeFault::kTables);
      if (function >= at && function - at < dir->size) CheckName(function);
    }
    // Lookups by name search the names and index the addresses with the
    // ordinal beside the name found.
    for (U64 i = 0; i < names; ++i) {
      CheckName(Item<std::uint32_t>(name_table + 4 * i));
      Require(Item<std::uint16_t>(ordinals + 2 * i) < functions,
              PeFault::kTables);
    }
  }

  // ---- Imports ----

  void CheckImports() {
    const std::optional<Range> dir = Dir(kPeImport);
    if (!dir) return;
    constexpr U64 kBytes = 20;
    Require(Backed(dir->rva, std::max(dir->size, kBytes)),
            PeFault::kDirectories);
    // The loader reads descriptors until one without a name or addresses,
    // whatever the directory's size says.
    std::vector<Range> written;
    U64 at = dir->rva;
    for (;; at += kBytes) {
      const U64 lookup = Item<std::uint32_t>(at);
      const U64 name = Item<std::uint32_t>(at + 12);
      const U64 addresses = Item<std::uint32_t>(at + 16);
      if (name == 0 || addresses == 0) break;
      CheckName(name);
      const U64 count = CheckThunks(lookup != 0 ? lookup : addresses);
      // It writes one address for each entry, and reads the end marker.
      const U64 bytes = (count + 1) * kPointer;
      Require(InImage(addresses, bytes), PeFault::kTables);
      // Written over its own lookup table, it would read what it wrote.
      Require(lookup == 0 || lookup == addresses ||
                  !Overlap({lookup, bytes}, {addresses, bytes}),
              PeFault::kTables);
      written.push_back({addresses, bytes});
      read_later_.push_back({lookup != 0 ? lookup : addresses, bytes});
    }
    // Nor may it write over descriptors it reads after.
    const Range descriptors{dir->rva, at + kBytes - dir->rva};
    for (const Range& r : written)
      Require(!Overlap(r, descriptors), PeFault::kTables);
    read_later_.push_back(descriptors);
  }

  static bool Overlap(Range a, Range b) {
    return a.rva < b.rva + b.size && b.rva < a.rva + a.size;
  }

  // Walks an import lookup table to its zero entry; returns its entries.
  U64 CheckThunks(U64 table) {
    for (U64 count = 0;; ++count) {
      const U64 entry = Pointer(table + count * kPointer);
      if (entry == 0) return count;
      if ((entry & kOrdinalFlag) != 0) continue;
      // A hint, then the name.
      Require(entry <= 0xffffffff && Backed(entry, 2), PeFault::kTables);
      CheckName(entry + 2);
    }
  }

  // Only the engine's own code follows these, at its first call of each
  // function; what it reads first is checked.
  void CheckDelayImports() {
    const std::optional<Range> dir = Dir(kPeDelayImport);
    if (!dir) return;
    constexpr U64 kBytes = 32;
    Require(Backed(dir->rva, std::max(dir->size, kBytes)),
            PeFault::kDirectories);
    for (U64 at = dir->rva;; at += kBytes) {
      const U64 attributes = Item<std::uint32_t>(at);
      U64 name = Item<std::uint32_t>(at + 4);
      if (name == 0) return;
      U64 handle = Item<std::uint32_t>(at + 8);
      U64 addresses = Item<std::uint32_t>(at + 12);
      U64 lookup = Item<std::uint32_t>(at + 16);
      // Descriptors of the first form hold addresses, not offsets.
      if ((attributes & 1) == 0) {
        name = Rva(name);
        handle = Rva(handle);
        addresses = Rva(addresses);
        lookup = Rva(lookup);
      }
      CheckName(name);
      Require(InImage(handle, kPointer) && InImage(addresses, kPointer) &&
                  Backed(lookup, kPointer),
              PeFault::kTables);
    }
  }

  // ---- Relocations ----

  static U64 RelocationWidth(unsigned type) {
    switch (type) {
      case 1:  // the high half of 32 bits
      case 2:  // the low half
      case 4:  // the high half, adjusted
        return 2;
      case 3:  // 32 bits
        return 4;
      default:  // 64 bits (10), or a kind the loader refuses
        return 8;
    }
  }

  // The loader applies every relocation before it reads the tables: none
  // may change one, and each pointer it follows must be moved with the
  // image, once (see Address).
  void CheckRelocations() {
    const std::optional<Range> dir = Dir(kPeRelocations);
    if (!dir) return;
    Require(Backed(dir->rva, dir->size), PeFault::kDirectories);
    constexpr U64 kHeader = 8;
    U64 at = dir->rva;
    for (U64 left = dir->size; left >= kHeader;) {
      const U64 page = Item<std::uint32_t>(at);
      const U64 block = Item<std::uint32_t>(at + 4);
      if (block == 0) break;  // the loader stops at an empty block
      Require(block >= kHeader && block <= left && block % 2 == 0,
              PeFault::kTables);
      for (U64 e = at + kHeader; e < at + block; e += 2) {
        const std::uint16_t entry = Item<std::uint16_t>(e);
        const unsigned type = entry >> 12;
        if (type == 0) continue;  // padding
        const Range written{page + (entry & 0xfff), RelocationWidth(type)};
        Require(InImage(written.rva, written.size), PeFault::kTables);
        relocated_.push_back(written);
        if (type == 4) e += 2;  // its operand fills the next entry
      }
      at += block;
      left -= block;
    }
    std::sort(relocated_.begin(), relocated_.end(),
              [](const Range& a, const Range& b) { return a.rva < b.rva; });
    has_relocations_ = true;
    read_later_.push_back(*dir);
    for (const Range& r : read_later_)
      Require(Moved(r.rva, r.size).count == 0, PeFault::kTables);
  }

  struct Moves {
    U64 count = 0;         // relocations that write into a range
    Range first = {0, 0};  // the first of them
  };

  Moves Moved(U64 rva, U64 n) const {
    Moves moves;
    // No relocation writes more than 8 bytes.
    auto it = std::lower_bound(
        relocated_.begin(), relocated_.end(), rva >= 8 ? rva - 8 : 0,
        [](const Range& r, U64 value) { return r.rva < value; });
    for (; it != relocated_.end() && it->rva < rva + n; ++it)
      if (it->rva + it->size > rva && moves.count++ == 0) moves.first = *it;
    return moves;
  }

  // A pointer the loader follows once the image is relocated. Where the
  // image can be relocated, a set one must be moved by exactly one
  // relocation of its own width, and a null one by none, or the loader
  // follows it to the wrong place.
  U64 Address(U64 field) {
    const U64 value = Pointer(field);
    if (has_relocations_) {
      const Moves moves = Moved(field, kPointer);
      Require(value == 0 ? moves.count == 0
                         : moves.count == 1 && moves.first.rva == field &&
                               moves.first.size == kPointer,
              PeFault::kTables);
    }
    return value;
  }

  // ---- Thread-local storage ----

  void CheckTls() {
    const std::optional<Range> dir = Dir(kPeTls);
    if (!dir) return;
    Require(Backed(dir->rva, 4 * kPointer + 8), PeFault::kDirectories);
    const U64 start = Address(dir->rva);
    const U64 end = Address(dir->rva + kPointer);
    const U64 index = Address(dir->rva + 2 * kPointer);
    const U64 callbacks = Address(dir->rva + 3 * kPointer);
    const U64 zero_fill = Item<std::uint32_t>(dir->rva + 4 * kPointer);
    Require(Moved(dir->rva + 4 * kPointer, 8).count == 0, PeFault::kTables);
    // The loader copies [start, end) into each thread's block, writes the
    // slot's index (wherever it says, when there is anything to set up),
    // and calls each callback until a null one.
    if (start != 0 || end != 0)
      Require(start <= end && InImage(Rva(start), end - start),
              PeFault::kTables);
    if (start != end || zero_fill != 0 || callbacks != 0)
      Require(index != 0 && Writable(Rva(index), 4), PeFault::kTables);
    else if (index != 0)
      Require(InImage(Rva(index), 4), PeFault::kTables);
    if (callbacks == 0) return;
    for (U64 at = Rva(callbacks);; at += kPointer) {
      const U64 callback = Address(at);
      if (callback == 0) return;
      Require(InCode(Rva(callback)), PeFault::kTables);
    }
  }

  // ---- Load configuration ----

  void CheckLoadConfig() {
    const std::optional<Range> dir = Dir(kPeLoadConfig);
    if (!dir) return;
    Require(Backed(dir->rva, std::max<U64>(dir->size, 4)),
            PeFault::kDirectories);
    // The loader reads the fields that both sizes cover.
    const U64 bytes = std::min<U64>(Item<std::uint32_t>(dir->rva), dir->size);
    const auto has = [&](U64 field, U64 width) {
      return field + width <= bytes;
    };
    Require(Moved(dir->rva, 4).count == 0, PeFault::kTables);
    const auto field = [&](U64 at) { return Address(dir->rva + at); };
    // It writes a fresh security cookie there.
    if (has(kCookieAt, kPointer))
      if (const U64 cookie = field(kCookieAt))
        Require(InImage(Rva(cookie), kPointer), PeFault::kTables);
    // 32-bit images list their exception handlers, which it searches.
    if (!kWide && has(kSafeHandlersAt, 2 * kPointer))
      if (const U64 handlers = field(kSafeHandlersAt))
        Require(InImage(Rva(handlers),
                        4 * std::min<U64>(
                                Pointer(dir->rva + kSafeHandlersAt + kPointer),
                                end_)),
                PeFault::kTables);
    // With control-flow guard it writes the check's two pointers and reads
    // the table of the functions that may be called.
    if (!has(kGuardFlagsAt, 4)) return;
    const std::uint32_t flags = Item<std::uint32_t>(dir->rva + kGuardFlagsAt);
    if ((flags & kGuardInstrumented) == 0) return;
    for (const U64 at : {kGuardCheckAt, kGuardCheckAt + kPointer})
      if (const U64 pointer = field(at))
        Require(InImage(Rva(pointer), kPointer), PeFault::kTables);
    if (const U64 table = field(kGuardTableAt)) {
      const U64 count = Pointer(dir->rva + kGuardTableAt + kPointer);
      const U64 stride = 4 + ((flags >> 28) & 0xf);
      Require(count <= end_ && Backed(Rva(table), count * stride),
              PeFault::kTables);
    }
  }

  // ---- Resources ----

  // The loader looks for a manifest among them: the root is checked, and
  // where each of its entries leads.
  void CheckResources() {
    const std::optional<Range> dir = Dir(kPeResource);
    if (!dir) return;
    constexpr U64 kBytes = 16;
    Require(Backed(dir->rva, std::max(dir->size, kBytes)),
            PeFault::kDirectories);
    const U64 entries = U64{Item<std::uint16_t>(dir->rva + 12)} +
                        Item<std::uint16_t>(dir->rva + 14);
    for (U64 i = 0; i < entries; ++i) {
      const U64 target =
          Item<std::uint32_t>(dir->rva + kBytes + 8 * i + 4) & 0x7fffffff;
      Require(Backed(dir->rva + target, kBytes), PeFault::kTables);
    }
  }

  static constexpr U64 kWindow = 2048;
  static constexpr std::size_t kWindows = 4;
  struct Window {
    U64 at = 0;
    std::vector<std::uint8_t> bytes;
  };

  U64 size_;
  const PeReader& read_;
  U64 budget_;
  Window windows_[kWindows];
  std::size_t next_window_ = 0;

  U64 section_count_ = 0;
  U64 table_at_ = 0;
  U64 entry_point_ = 0;
  U64 image_base_ = 0;
  U64 section_alignment_ = 0;
  U64 image_size_ = 0;
  U64 headers_ = 0;
  U64 directory_count_ = 0;
  Range directories_[kPeDirectorySlots] = {};
  std::vector<Section> sections_;
  U64 end_ = 0;                    // of the mapped image
  std::vector<Range> read_later_;  // tables read after relocating
  std::vector<Range> relocated_;   // what relocations write, in order
  bool has_relocations_ = false;
};

}  // namespace

PeFault CheckPeImage(std::uint64_t size, const PeReader& read) noexcept {
  try {
    Checker(size, read).Run();
  } catch (const Failure& failure) {
    return failure.fault;
  } catch (...) {  // no memory, or a reader that throws
    return PeFault::kUnreadable;
  }
  return PeFault::kNone;
}

}  // namespace platform
