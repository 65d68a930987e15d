#include "platform/elf_check.h"

#include <elf.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <vector>

namespace platform {
namespace {

using Addr = ElfW(Addr);
using Ehdr = ElfW(Ehdr);
using Phdr = ElfW(Phdr);
using Dyn = ElfW(Dyn);
using Sym = ElfW(Sym);
using Rela = ElfW(Rela);
using Rel = ElfW(Rel);
using Verneed = ElfW(Verneed);
using Vernaux = ElfW(Vernaux);
using Verdef = ElfW(Verdef);
using Verdaux = ElfW(Verdaux);
using Half = ElfW(Half);
using Word = ElfW(Word);
using Sxword = ElfW(Sxword);

// What the loader of this machine expects. Its relocations are either all
// with an addend (RELA) or all without (REL); TLS descriptors fill two words.
#if defined(__x86_64__)
constexpr Half kMachine = EM_X86_64;
constexpr bool kRela = true;
constexpr std::uint32_t kRelative = R_X86_64_RELATIVE;
constexpr std::uint32_t kTlsDesc = R_X86_64_TLSDESC;
#elif defined(__aarch64__)
constexpr Half kMachine = EM_AARCH64;
constexpr bool kRela = true;
constexpr std::uint32_t kRelative = R_AARCH64_RELATIVE;
constexpr std::uint32_t kTlsDesc = R_AARCH64_TLSDESC;
#elif defined(__i386__)
constexpr Half kMachine = EM_386;
constexpr bool kRela = false;
constexpr std::uint32_t kRelative = R_386_RELATIVE;
constexpr std::uint32_t kTlsDesc = R_386_TLS_DESC;
#else
// cppcheck walks this branch too, defining no machine.
// cppcheck-suppress preprocessorErrorDirective
#error "the ELF check does not know this machine's loader"
#endif

constexpr unsigned char kClass = sizeof(Addr) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kByteOrder =
    std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;

std::uint32_t RelocSymbol(Addr info) {
  if constexpr (sizeof(Addr) == 8)
    return static_cast<std::uint32_t>(info >> 32);
  return static_cast<std::uint32_t>(info >> 8);
}
std::uint32_t RelocType(Addr info) {
  if constexpr (sizeof(Addr) == 8)
    return static_cast<std::uint32_t>(info & 0xffffffff);
  return static_cast<std::uint32_t>(info & 0xff);
}

// Thrown inside the check, caught at its top.
struct Failure {
  ElfFault fault;
};

void Require(bool holds, ElfFault fault) {
  if (!holds) throw Failure{fault};
}

// a + b, failing on overflow: every size here comes from the file.
Addr Sum(Addr a, Addr b, ElfFault fault) {
  Addr sum = 0;
  Require(!__builtin_add_overflow(a, b, &sum), fault);
  return sum;
}

Addr Product(Addr a, Addr b, ElfFault fault) {
  Addr product = 0;
  Require(!__builtin_mul_overflow(a, b, &product), fault);
  return product;
}

struct Segment {
  Addr vaddr;
  Addr memsz;
  Addr filesz;
  Addr offset;
  Word flags;
};

class Checker {
 public:
  Checker(int fd, Addr size) : fd_(fd), size_(size) {}

  void Run() {
    ReadHeaders();
    ReadDynamic();
    CheckStrings();
    CheckRelocations();
    CheckSymbols();
    CheckVersions();
    CheckCode();
  }

 private:
  // ---- Reading ----

  void ReadFile(Addr offset, void* out, std::size_t n) const {
    Require(offset <= size_ && n <= size_ - offset, ElfFault::kCutShort);
    auto* at = static_cast<unsigned char*>(out);
    while (n > 0) {
      const ssize_t got = ::pread(fd_, at, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      Require(got >= 0, ElfFault::kUnreadable);
      Require(got > 0, ElfFault::kCutShort);  // shrunk since fstat
      at += got;
      offset += static_cast<Addr>(got);
      n -= static_cast<std::size_t>(got);
    }
  }

  // The segment whose bytes from the file cover [vaddr, vaddr + n).
  const Segment* FileBacked(Addr vaddr, Addr n) const {
    for (const Segment& s : loads_)
      if (vaddr >= s.vaddr && vaddr - s.vaddr <= s.filesz &&
          n <= s.filesz - (vaddr - s.vaddr))
        return &s;
    return nullptr;
  }

  // Reads what the loaded memory [vaddr, vaddr + n) holds from the file.
  void LoadInto(Addr vaddr, Addr n, void* out,
                ElfFault fault = ElfFault::kDynamicTables) const {
    const Segment* s = FileBacked(vaddr, n);
    Require(s != nullptr, fault);
    ReadFile(s->offset + (vaddr - s->vaddr), out, n);
  }

  // Small items come in walks through nearby memory (version entries, hash
  // chains): each is taken from a window read once, not read on its own.
  template <typename T>
  T LoadedItem(Addr vaddr) {
    static_assert(sizeof(T) <= kWindow);
    T item;
    if (vaddr < window_at_ || vaddr - window_at_ > window_.size() ||
        sizeof item > window_.size() - (vaddr - window_at_)) {
      const Segment* s = FileBacked(vaddr, sizeof item);
      Require(s != nullptr, ElfFault::kDynamicTables);
      const Addr length =
          std::min<Addr>(kWindow, s->filesz - (vaddr - s->vaddr));
      window_.resize(length);
      ReadFile(s->offset + (vaddr - s->vaddr), window_.data(), length);
      window_at_ = vaddr;
    }
    std::memcpy(&item, window_.data() + (vaddr - window_at_), sizeof item);
    return item;
  }

  // `count` items, read straight into memory that nothing fills first.
  template <typename T>
  struct Array {
    std::unique_ptr<T[]> items;
    Addr count = 0;
    const T* begin() const { return items.get(); }
    const T* end() const { return items.get() + count; }
    const T& operator[](Addr i) const { return items[i]; }
  };

  template <typename T>
  Array<T> LoadedArray(Addr vaddr, Addr count,
                       ElfFault fault = ElfFault::kDynamicTables) const {
    const Addr bytes = Product(count, sizeof(T), fault);
    Require(FileBacked(vaddr, bytes) != nullptr, fault);
    Array<T> array{std::make_unique_for_overwrite<T[]>(count), count};
    LoadInto(vaddr, bytes, array.items.get(), fault);
    return array;
  }

  // Whether [vaddr, vaddr + n) lies in the memory of one loaded segment
  // that has all of `flags`.
  bool InSegment(Addr vaddr, Addr n, Word flags) const {
    return std::any_of(loads_.begin(), loads_.end(), [&](const Segment& s) {
      return (s.flags & flags) == flags && Inside(s, vaddr, n);
    });
  }

  // ---- Header and segments ----

  void ReadHeaders() {
    Ehdr header;
    ReadFile(0, &header, sizeof header);
    const unsigned char* id = header.e_ident;
    Require(std::memcmp(id, ELFMAG, SELFMAG) == 0 && id[EI_CLASS] == kClass &&
                id[EI_DATA] == kByteOrder && id[EI_VERSION] == EV_CURRENT &&
                header.e_version == EV_CURRENT && header.e_type == ET_DYN &&
                header.e_machine == kMachine,
            ElfFault::kNotForThisSystem);
    Require(header.e_phentsize == sizeof(Phdr) && header.e_phnum > 0 &&
                header.e_phnum < PN_XNUM,
            ElfFault::kProgramHeaders);
    std::vector<Phdr> headers(header.e_phnum);
    ReadFile(header.e_phoff, headers.data(), headers.size() * sizeof(Phdr));

    for (const Phdr& p : headers) {
      if (p.p_type != PT_LOAD) continue;
      Sum(p.p_vaddr, p.p_memsz, ElfFault::kProgramHeaders);
      Require(p.p_filesz <= p.p_memsz, ElfFault::kProgramHeaders);
      Require(Sum(p.p_offset, p.p_filesz, ElfFault::kCutShort) <= size_,
              ElfFault::kCutShort);
      loads_.push_back(
          {p.p_vaddr, p.p_memsz, p.p_filesz, p.p_offset, p.p_flags});
    }
    Require(!loads_.empty(), ElfFault::kProgramHeaders);
    // The loader reserves the span from the first segment to the end of the
    // last and maps each segment into it at a fixed place: a segment out of
    // order or reaching past that end would land on someone else's memory.
    const Segment& first = loads_.front();
    const Addr end = loads_.back().vaddr + loads_.back().memsz;
    for (std::size_t i = 0; i < loads_.size(); ++i) {
      const Segment& s = loads_[i];
      Require(s.vaddr >= first.vaddr && s.vaddr + s.memsz <= end &&
                  (i == 0 || s.vaddr > loads_[i - 1].vaddr),
              ElfFault::kProgramHeaders);
    }
    span_ = {first.vaddr, end};

    std::optional<Phdr> dynamic;
    for (const Phdr& p : headers) {
      switch (p.p_type) {
        case PT_DYNAMIC:
          dynamic = p;  // the loader keeps the last one
          break;
        case PT_TLS:
          // The loader copies the initial image into each thread's block.
          Require(p.p_memsz == 0 ||
                      (p.p_filesz <= p.p_memsz &&
                       std::has_single_bit(std::max<Addr>(p.p_align, 1)) &&
                       FileBacked(p.p_vaddr, p.p_filesz) != nullptr),
                  ElfFault::kProgramHeaders);
          break;
        case PT_GNU_PROPERTY:
          // Read from memory right after mapping.
          Require(FileBacked(p.p_vaddr, p.p_memsz) != nullptr,
                  ElfFault::kProgramHeaders);
          break;
        case PT_GNU_RELRO:
          // Made read-only after relocation: outside the span that would be
          // someone else's memory.
          Require(p.p_vaddr >= span_.first &&
                      Sum(p.p_vaddr, p.p_memsz, ElfFault::kProgramHeaders) <=
                          span_.second,
                  ElfFault::kProgramHeaders);
          break;
        default:
          break;
      }
    }
    Require(dynamic.has_value(), ElfFault::kDynamicSection);
    dynamic_ = *dynamic;
  }

  // ---- Dynamic section ----

  void ReadDynamic() {
    const Array<Dyn> entries =
        LoadedArray<Dyn>(dynamic_.p_vaddr, dynamic_.p_filesz / sizeof(Dyn),
                         ElfFault::kDynamicSection);
    // The loader reads entries until DT_NULL, wherever that is.
    bool ended = false;
    for (const Dyn& d : entries) {
      if (d.d_tag == DT_NULL) {
        ended = true;
        break;
      }
      switch (d.d_tag) {
        case DT_NEEDED:
        case DT_SONAME:
        case DT_RPATH:
        case DT_RUNPATH:
        case DT_AUXILIARY:
        case DT_FILTER:
          names_.push_back(d.d_un.d_val);
          break;
        default:
          tags_[d.d_tag] = d.d_un.d_val;  // the last one counts
          break;
      }
    }
    Require(ended, ElfFault::kDynamicSection);
  }

  std::optional<Addr> Tag(Sxword tag) const {
    const auto found = tags_.find(tag);
    if (found == tags_.end()) return std::nullopt;
    return found->second;
  }

  // ---- Strings ----

  void CheckStrings() {
    const std::optional<Addr> strtab = Tag(DT_STRTAB);
    const std::optional<Addr> strsz = Tag(DT_STRSZ);
    Require(
        strtab && strsz && *strsz > 0 && FileBacked(*strtab, *strsz) != nullptr,
        ElfFault::kDynamicTables);
    string_bytes_ = *strsz;
    // A table that ends with a zero byte ends every string that starts in
    // it; only one that does not has to be read whole.
    if (LoadedItem<char>(*strtab + *strsz - 1) != '\0')
      strings_ = LoadedArray<unsigned char>(*strtab, *strsz);
    for (const Addr name : names_) CheckString(name);
  }

  void CheckString(Addr offset) const {
    Require(offset < string_bytes_ &&
                (strings_.count == 0 ||
                 std::memchr(strings_.begin() + offset, 0,
                             strings_.count - offset) != nullptr),
            ElfFault::kDynamicTables);
  }

  // ---- Relocations ----

  void CheckRelocations() {
    for (const auto& [array, size] :
         {std::pair{DT_INIT_ARRAY, DT_INIT_ARRAYSZ},
          std::pair{DT_FINI_ARRAY, DT_FINI_ARRAYSZ}})
      if (const std::optional<Addr> at = Tag(array)) {
        const Addr bytes = Tag(size).value_or(0);
        called_.emplace_back(*at, bytes);
        called_from_ = std::min(called_from_, *at);
        called_to_ =
            std::max(called_to_, Sum(*at, bytes, ElfFault::kDynamicTables));
      }
    const std::optional<Addr> flags = Tag(DT_FLAGS);
    text_relocations_ =
        Tag(DT_TEXTREL).has_value() || (flags && (*flags & DF_TEXTREL) != 0);
    const Sxword kind = kRela ? DT_RELA : DT_REL;
    const Sxword kind_size = kRela ? DT_RELASZ : DT_RELSZ;
    const Sxword kind_entry = kRela ? DT_RELAENT : DT_RELENT;
    if (const std::optional<Addr> table = Tag(kind)) {
      Require(Tag(kind_entry) == (kRela ? sizeof(Rela) : sizeof(Rel)),
              ElfFault::kDynamicTables);
      CheckRelocationTable(*table, Tag(kind_size).value_or(0));
    }
    if (const std::optional<Addr> table = Tag(DT_JMPREL)) {
      Require(Tag(DT_PLTREL) == static_cast<Addr>(kind),
              ElfFault::kDynamicTables);
      CheckRelocationTable(*table, Tag(DT_PLTRELSZ).value_or(0));
      // Lazy binding writes the first words of the table it names.
      if (const std::optional<Addr> got = Tag(DT_PLTGOT))
        Require(InSegment(*got, 3 * sizeof(Addr), PF_W),
                ElfFault::kDynamicTables);
    }
    if (const std::optional<Addr> table = Tag(DT_RELR)) {
      Require(Tag(DT_RELRENT) == sizeof(Addr), ElfFault::kDynamicTables);
      CheckRelr(*table, Tag(DT_RELRSZ).value_or(0));
    }
  }

  // Whether relocations may write [vaddr, vaddr + n): inside one writable
  // segment, or any with text relocations.
  bool TargetSegment(Addr vaddr, Addr n) const {
    return std::any_of(loads_.begin(), loads_.end(), [&](const Segment& s) {
      return Inside(s, vaddr, n) && Writable(s);
    });
  }

  void CheckTarget(Addr vaddr, Addr width) const {
    Require(TargetSegment(vaddr, width), ElfFault::kDynamicTables);
  }

  static bool Inside(const Segment& s, Addr vaddr, Addr n) {
    return vaddr >= s.vaddr && vaddr - s.vaddr <= s.memsz &&
           n <= s.memsz - (vaddr - s.vaddr);
  }

  bool Writable(const Segment& s) const {
    return text_relocations_ || (s.flags & PF_W) != 0;
  }

  void CheckRelocationTable(Addr table, Addr bytes) {
    using Entry = std::conditional_t<kRela, Rela, Rel>;
    Require(bytes % sizeof(Entry) == 0, ElfFault::kDynamicTables);
    const Array<Entry> entries =
        LoadedArray<Entry>(table, bytes / sizeof(Entry));
    if (entries.count == 0) return;
    // Thousands of entries, nearly all into one segment: their span is
    // checked at once, and each entry only when the span is not inside one
    // segment that they may write.
    Addr lowest = ~Addr{0};
    Addr highest = 0;
    Addr highest_info = 0;  // the symbol index is in its high bits
    const Addr called_from = called_from_;
    const Addr called_span =
        called_to_ > called_from_ ? called_to_ - called_from_ : 0;
    for (const Entry& r : entries) {
      const Addr at = r.r_offset;
      lowest = std::min(lowest, at);
      highest = std::max(highest, at);
      highest_info = std::max<Addr>(highest_info, r.r_info);
      if (at - called_from < called_span) [[unlikely]]
        Called(r);
    }
    symbol_count_ =
        std::max<Addr>(symbol_count_, Addr{RelocSymbol(highest_info)} + 1);
    // Wide enough for a TLS descriptor, which fills two words.
    constexpr Addr kWidest = 2 * sizeof(Addr);
    if (highest - lowest <= ~Addr{0} - kWidest &&
        TargetSegment(lowest, highest - lowest + kWidest))
      return;
    for (const Entry& r : entries)
      Require(TargetSegment(r.r_offset, RelocType(r.r_info) == kTlsDesc
                                            ? 2 * sizeof(Addr)
                                            : sizeof(Addr)),
              ElfFault::kDynamicTables);
  }

  // A relocation that fills a slot of the init or fini arrays.
  template <typename Entry>
  __attribute__((noinline)) void Called(const Entry& r) {
    if (!InCalledArrays(r.r_offset)) return;
    if (RelocType(r.r_info) != kRelative)
      bound_to_symbol_.push_back(r.r_offset);
    else if constexpr (kRela)
      relative_[r.r_offset] = static_cast<Addr>(r.r_addend);
    else
      relative_[r.r_offset] = LoadedItem<Addr>(r.r_offset);
  }

  // Packed relative relocations: an address, then bitmaps of the words
  // after it that are relocated too.
  void CheckRelr(Addr table, Addr bytes) {
    Require(bytes % sizeof(Addr) == 0, ElfFault::kDynamicTables);
    const Array<Addr> entries = LoadedArray<Addr>(table, bytes / sizeof(Addr));
    std::optional<Addr> next;
    for (const Addr entry : entries) {
      if ((entry & 1) == 0) {
        RelrTarget(entry);
        next = entry + sizeof(Addr);
        continue;
      }
      Require(next.has_value(), ElfFault::kDynamicTables);
      for (Addr bits = entry >> 1, at = *next; bits != 0;
           bits >>= 1, at += sizeof(Addr))
        if ((bits & 1) != 0) RelrTarget(at);
      *next += (8 * sizeof(Addr) - 1) * sizeof(Addr);
    }
  }

  void RelrTarget(Addr vaddr) {
    CheckTarget(vaddr, sizeof(Addr));
    if (InCalledArrays(vaddr)) relative_[vaddr] = LoadedItem<Addr>(vaddr);
  }

  // ---- Symbols, their hash tables and versions ----

  void CheckSymbols() {
    const std::optional<Addr> symtab = Tag(DT_SYMTAB);
    Require(symtab.has_value(), ElfFault::kDynamicTables);
    if (const std::optional<Addr> entry = Tag(DT_SYMENT))
      Require(*entry == sizeof(Sym), ElfFault::kDynamicTables);
    // The loader looks symbols up through the GNU hash table when there is
    // one, else through the classic one; either bounds the symbol table.
    if (const std::optional<Addr> table = Tag(DT_GNU_HASH))
      CheckGnuHash(*table);
    else if (const std::optional<Addr> table = Tag(DT_HASH))
      CheckHash(*table);
    const Array<Sym> symbols = LoadedArray<Sym>(*symtab, symbol_count_);
    if (strings_.count == 0) {  // ended by a zero: a bound is enough
      Word highest = 0;
      for (const Sym& symbol : symbols)
        highest = std::max(highest, symbol.st_name);
      CheckString(highest);
      return;
    }
    for (const Sym& symbol : symbols) CheckString(symbol.st_name);
  }

  void CheckGnuHash(Addr table) {
    const auto header = LoadedArray<std::uint32_t>(table, 4);
    const std::uint32_t buckets = header[0];
    const std::uint32_t first_symbol = header[1];
    const std::uint32_t bloom_words = header[2];
    // The loader masks bloom indices with (words - 1).
    Require(std::has_single_bit(bloom_words), ElfFault::kDynamicTables);
    const Addr bucket_at = Sum(table, 16 + Addr{bloom_words} * sizeof(Addr),
                               ElfFault::kDynamicTables);
    const Array<std::uint32_t> bucket =
        LoadedArray<std::uint32_t>(bucket_at, buckets);
    symbol_count_ = std::max<Addr>(symbol_count_, first_symbol);
    std::uint32_t last = 0;
    for (const std::uint32_t start : bucket) {
      Require(start == 0 || start >= first_symbol, ElfFault::kDynamicTables);
      last = std::max(last, start);
    }
    if (last == 0) return;
    // Each chain ends at a value with its low bit set; the chain of the
    // highest bucket ends the table, so every other walk stops before.
    const Addr chain_at = bucket_at + Addr{buckets} * 4;
    for (Addr index = last;; ++index) {
      const auto value = LoadedItem<std::uint32_t>(Sum(
          chain_at, Product(index - first_symbol, 4, ElfFault::kDynamicTables),
          ElfFault::kDynamicTables));
      if ((value & 1) != 0) {
        symbol_count_ = std::max<Addr>(symbol_count_, index + 1);
        return;
      }
    }
  }

  void CheckHash(Addr table) {
    const auto header = LoadedArray<std::uint32_t>(table, 2);
    const std::uint32_t buckets = header[0];
    const std::uint32_t chains = header[1];
    Require(buckets > 0, ElfFault::kDynamicTables);  // the loader divides
    const Array<std::uint32_t> words =
        LoadedArray<std::uint32_t>(table + 8, Addr{buckets} + chains);
    // Chains that loop would hold the lookup for ever; in a sound table
    // every symbol sits in exactly one chain.
    Addr steps = 0;
    for (std::uint32_t b = 0; b < buckets; ++b)
      for (std::uint32_t at = words[b]; at != STN_UNDEF;
           at = words[buckets + at]) {
        Require(at < chains && ++steps <= chains, ElfFault::kDynamicTables);
      }
    symbol_count_ = std::max<Addr>(symbol_count_, chains);
  }

  void CheckVersions() {
    std::uint32_t highest = 0;
    if (const std::optional<Addr> needed = Tag(DT_VERNEED))
      highest = std::max(highest, CheckVerneed(*needed));
    if (const std::optional<Addr> defined = Tag(DT_VERDEF))
      highest = std::max(highest, CheckVerdef(*defined));
    const std::optional<Addr> versym = Tag(DT_VERSYM);
    if (!versym) return;
    // With a version table but no versions, or an index past the highest
    // one, a relocation's lookup reads outside the loader's version array.
    Require(highest > 0, ElfFault::kDynamicTables);
    for (const std::uint16_t v :
         LoadedArray<std::uint16_t>(*versym, symbol_count_))
      Require((v & 0x7fff) <= highest, ElfFault::kDynamicTables);
  }

  // The loader follows vn_next until it is 0; the entry counts bound the
  // walk here so that a damaged file cannot make it long.
  std::uint32_t CheckVerneed(Addr at) {
    const Addr entries = Tag(DT_VERNEEDNUM).value_or(0);
    std::uint32_t highest = 0;
    for (Addr n = 0;; ++n) {
      Require(n < entries, ElfFault::kDynamicTables);
      const auto need = LoadedItem<Verneed>(at);
      CheckString(need.vn_file);
      Addr aux_at = Sum(at, need.vn_aux, ElfFault::kDynamicTables);
      for (Addr a = 0;; ++a) {
        Require(a < need.vn_cnt, ElfFault::kDynamicTables);
        const auto aux = LoadedItem<Vernaux>(aux_at);
        CheckString(aux.vna_name);
        highest = std::max<std::uint32_t>(highest, aux.vna_other & 0x7fff);
        if (aux.vna_next == 0) break;
        aux_at = Sum(aux_at, aux.vna_next, ElfFault::kDynamicTables);
      }
      if (need.vn_next == 0) return highest;
      at = Sum(at, need.vn_next, ElfFault::kDynamicTables);
    }
  }

  std::uint32_t CheckVerdef(Addr at) {
    const Addr entries = Tag(DT_VERDEFNUM).value_or(0);
    std::uint32_t highest = 0;
    for (Addr n = 0;; ++n) {
      Require(n < entries, ElfFault::kDynamicTables);
      const auto def = LoadedItem<Verdef>(at);
      highest = std::max<std::uint32_t>(highest, def.vd_ndx & 0x7fff);
      // The loader reads the first name of each definition.
      if (def.vd_cnt > 0)
        CheckString(
            LoadedItem<Verdaux>(Sum(at, def.vd_aux, ElfFault::kDynamicTables))
                .vda_name);
      if (def.vd_next == 0) return highest;
      at = Sum(at, def.vd_next, ElfFault::kDynamicTables);
    }
  }

  // ---- What the loader calls ----

  bool InCalledArrays(Addr vaddr) const {
    // Most relocations lie far from the arrays: one test says so.
    if (vaddr < called_from_ || vaddr >= called_to_) return false;
    return std::any_of(called_.begin(), called_.end(), [&](const auto& array) {
      return vaddr >= array.first && vaddr - array.first < array.second;
    });
  }

  bool IsCode(Addr vaddr) const { return InSegment(vaddr, 1, PF_X); }

  // The loader calls DT_INIT, DT_FINI and every slot of the two arrays.
  // What those functions do is the engine's own code, which no check can
  // judge; that they are code can be checked.
  void CheckCode() {
    for (const Sxword tag : {DT_INIT, DT_FINI})
      if (const std::optional<Addr> at = Tag(tag))
        Require(IsCode(*at), ElfFault::kDynamicTables);
    for (const auto& [at, bytes] : called_) {
      Require(bytes % sizeof(Addr) == 0 && InSegment(at, bytes, 0),
              ElfFault::kDynamicTables);
      for (Addr slot = at; slot < at + bytes; slot += sizeof(Addr)) {
        // A slot that a symbol fills points into another library.
        if (std::find(bound_to_symbol_.begin(), bound_to_symbol_.end(), slot) !=
            bound_to_symbol_.end())
          continue;
        const auto value = relative_.find(slot);
        Require(value != relative_.end() && IsCode(value->second),
                ElfFault::kDynamicTables);
      }
    }
  }

  static constexpr Addr kWindow = 1024;

  int fd_;
  Addr size_;
  Addr window_at_ = 0;
  std::vector<unsigned char> window_;
  std::vector<Segment> loads_;
  std::pair<Addr, Addr> span_;
  Phdr dynamic_{};
  std::map<Sxword, Addr> tags_;
  std::vector<Addr> names_;
  Addr string_bytes_ = 0;
  Array<unsigned char> strings_;  // only when not ended by a zero
  bool text_relocations_ = false;
  Addr symbol_count_ = 0;
  // The init and fini arrays (address, bytes), whose slots the loader
  // calls; what relative relocations put there, and which slots symbols
  // fill instead.
  std::vector<std::pair<Addr, Addr>> called_;
  Addr called_from_ = ~Addr{0};
  Addr called_to_ = 0;
  std::map<Addr, Addr> relative_;
  std::vector<Addr> bound_to_symbol_;
};

}  // namespace

ElfFault CheckElfImage(int fd) noexcept {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    return ElfFault::kUnreadable;
  try {
    Checker(fd, static_cast<Addr>(info.st_size)).Run();
  } catch (const Failure& failure) {
    return failure.fault;
  } catch (const std::bad_alloc&) {
    return ElfFault::kUnreadable;
  }
  return ElfFault::kNone;
}

}  // namespace platform
