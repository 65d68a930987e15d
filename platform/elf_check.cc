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
#include <new>
#include <optional>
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

  // The loaded memory [vaddr, vaddr + n) holds these bytes of the file.
  std::vector<unsigned char> Loaded(Addr vaddr, Addr n,
                                    ElfFault fault = ElfFault::kDynamicTables) {
    const Segment* s = FileBacked(vaddr, n);
    Require(s != nullptr, fault);
    std::vector<unsigned char> bytes(n);
    ReadFile(s->offset + (vaddr - s->vaddr), bytes.data(), bytes.size());
    return bytes;
  }

  template <typename T>
  T LoadedItem(Addr vaddr) {
    T item;
    const std::vector<unsigned char> bytes = Loaded(vaddr, sizeof item);
    std::memcpy(&item, bytes.data(), sizeof item);
    return item;
  }

  template <typename T>
  std::vector<T> LoadedArray(Addr vaddr, Addr count) {
    const std::vector<unsigned char> bytes =
        Loaded(vaddr, Product(count, sizeof(T), ElfFault::kDynamicTables));
    std::vector<T> items(count);
    if (count > 0) std::memcpy(items.data(), bytes.data(), bytes.size());
    return items;
  }

  // Whether [vaddr, vaddr + n) lies in the memory of one loaded segment
  // that has all of `flags`.
  bool InSegment(Addr vaddr, Addr n, Word flags) const {
    return std::any_of(loads_.begin(), loads_.end(), [&](const Segment& s) {
      return (s.flags & flags) == flags && vaddr >= s.vaddr &&
             vaddr - s.vaddr <= s.memsz && n <= s.memsz - (vaddr - s.vaddr);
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
    const std::vector<Dyn> entries = [&] {
      const Addr count = dynamic_.p_filesz / sizeof(Dyn);
      const std::vector<unsigned char> bytes = Loaded(
          dynamic_.p_vaddr, count * sizeof(Dyn), ElfFault::kDynamicSection);
      std::vector<Dyn> all(count);
      if (count > 0) std::memcpy(all.data(), bytes.data(), bytes.size());
      return all;
    }();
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
    Require(strtab && strsz, ElfFault::kDynamicTables);
    strings_ = Loaded(*strtab, *strsz);
    for (const Addr name : names_) CheckString(name);
  }

  void CheckString(Addr offset) const {
    Require(offset < strings_.size() &&
                std::memchr(strings_.data() + offset, 0,
                            strings_.size() - offset) != nullptr,
            ElfFault::kDynamicTables);
  }

  // ---- Relocations ----

  void CheckRelocations() {
    for (const auto& [array, size] :
         {std::pair{DT_INIT_ARRAY, DT_INIT_ARRAYSZ},
          std::pair{DT_FINI_ARRAY, DT_FINI_ARRAYSZ}})
      if (const std::optional<Addr> at = Tag(array))
        called_.emplace_back(*at, Tag(size).value_or(0));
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

  void CheckTarget(Addr vaddr, Addr width) const {
    Require(InSegment(vaddr, width, text_relocations_ ? 0 : PF_W),
            ElfFault::kDynamicTables);
  }

  void CheckRelocationTable(Addr table, Addr bytes) {
    const Addr entry = kRela ? sizeof(Rela) : sizeof(Rel);
    Require(bytes % entry == 0, ElfFault::kDynamicTables);
    const std::vector<unsigned char> raw = Loaded(table, bytes);
    for (Addr at = 0; at < bytes; at += entry) {
      Rela r{};
      std::memcpy(&r, raw.data() + at, entry);
      const std::uint32_t type = RelocType(r.r_info);
      CheckTarget(r.r_offset,
                  type == kTlsDesc ? 2 * sizeof(Addr) : sizeof(Addr));
      const std::uint32_t symbol = RelocSymbol(r.r_info);
      symbol_count_ = std::max<Addr>(symbol_count_, Addr{symbol} + 1);
      if (!InCalledArrays(r.r_offset)) continue;
      if (type != kRelative)
        bound_to_symbol_.push_back(r.r_offset);
      else if constexpr (kRela)
        relative_[r.r_offset] = static_cast<Addr>(r.r_addend);
      else
        relative_[r.r_offset] = LoadedItem<Addr>(r.r_offset);
    }
  }

  // Packed relative relocations: an address, then bitmaps of the words
  // after it that are relocated too.
  void CheckRelr(Addr table, Addr bytes) {
    Require(bytes % sizeof(Addr) == 0, ElfFault::kDynamicTables);
    const std::vector<Addr> entries =
        LoadedArray<Addr>(table, bytes / sizeof(Addr));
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
    const std::vector<Sym> symbols = LoadedArray<Sym>(*symtab, symbol_count_);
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
    const std::vector<std::uint32_t> bucket =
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
    const std::vector<std::uint32_t> words =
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

  int fd_;
  Addr size_;
  std::vector<Segment> loads_;
  std::pair<Addr, Addr> span_;
  Phdr dynamic_{};
  std::map<Sxword, Addr> tags_;
  std::vector<Addr> names_;
  std::vector<unsigned char> strings_;
  bool text_relocations_ = false;
  Addr symbol_count_ = 0;
  // The init and fini arrays (address, bytes), whose slots the loader
  // calls; what relative relocations put there, and which slots symbols
  // fill instead.
  std::vector<std::pair<Addr, Addr>> called_;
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
