#include "platform/elf_check.h"

#include <elf.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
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
// The loader takes a TLS relocation's symbol to be thread-local without
// looking, and calls the function an IRELATIVE one names; no TLS relocation
// has a number below kFirstTls.
#if defined(__x86_64__)
constexpr Half kMachine = EM_X86_64;
constexpr bool kRela = true;
constexpr std::uint32_t kRelative = R_X86_64_RELATIVE;
constexpr std::uint32_t kTlsDesc = R_X86_64_TLSDESC;
constexpr std::uint32_t kIrelative = R_X86_64_IRELATIVE;
constexpr std::uint32_t kFirstTls = R_X86_64_DTPMOD64;
constexpr std::array<std::uint32_t, 4> kTls = {
    R_X86_64_DTPMOD64, R_X86_64_DTPOFF64, R_X86_64_TPOFF64, R_X86_64_TLSDESC};
#elif defined(__aarch64__)
constexpr Half kMachine = EM_AARCH64;
constexpr bool kRela = true;
constexpr std::uint32_t kRelative = R_AARCH64_RELATIVE;
constexpr std::uint32_t kTlsDesc = R_AARCH64_TLSDESC;
constexpr std::uint32_t kIrelative = R_AARCH64_IRELATIVE;
constexpr std::uint32_t kFirstTls = R_AARCH64_TLS_DTPMOD;
constexpr std::array<std::uint32_t, 4> kTls = {
    R_AARCH64_TLS_DTPMOD, R_AARCH64_TLS_DTPREL, R_AARCH64_TLS_TPREL,
    R_AARCH64_TLSDESC};
#elif defined(__i386__)
constexpr Half kMachine = EM_386;
constexpr bool kRela = false;
constexpr std::uint32_t kRelative = R_386_RELATIVE;
constexpr std::uint32_t kTlsDesc = R_386_TLS_DESC;
constexpr std::uint32_t kIrelative = R_386_IRELATIVE;
constexpr std::uint32_t kFirstTls = R_386_TLS_TPOFF;
constexpr std::array<std::uint32_t, 5> kTls = {
    R_386_TLS_TPOFF, R_386_TLS_DTPMOD32, R_386_TLS_DTPOFF32, R_386_TLS_TPOFF32,
    R_386_TLS_DESC};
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

// How much of a large table is read at a time: four pages.
constexpr std::size_t kStreamBytes = 16384;

unsigned SymbolType(const Sym& symbol) { return symbol.st_info & 0xf; }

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
    CountSymbols();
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
    if (vaddr < window_at_ || vaddr - window_at_ > window_length_ ||
        sizeof item > window_length_ - (vaddr - window_at_)) {
      const Segment* s = FileBacked(vaddr, sizeof item);
      Require(s != nullptr, ElfFault::kDynamicTables);
      const Addr length =
          std::min<Addr>(kWindow, s->filesz - (vaddr - s->vaddr));
      ReadFile(s->offset + (vaddr - s->vaddr), window_.data(), length);
      window_at_ = vaddr;
      window_length_ = length;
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

  // The large tables (relocations, symbols, versions, buckets) stream
  // through a buffer a few pages long instead of memory of their own: each
  // Next() gives the next run of the `count` items at `vaddr`, and an empty
  // run at the end.
  template <typename T>
  class Stream {
   public:
    Stream(const Checker& checker, Addr vaddr, Addr count)
        : checker_(checker), left_(count) {
      const Addr bytes = Product(count, sizeof(T), ElfFault::kDynamicTables);
      const Segment* s = checker.FileBacked(vaddr, bytes);
      Require(s != nullptr, ElfFault::kDynamicTables);
      offset_ = s->offset + (vaddr - s->vaddr);
    }

    std::span<const T> Next() {
      const Addr n = std::min<Addr>(left_, run_.size());
      checker_.ReadFile(offset_, run_.data(), n * sizeof(T));
      offset_ += n * sizeof(T);
      left_ -= n;
      return {run_.data(), n};
    }

   private:
    const Checker& checker_;
    Addr offset_ = 0;
    Addr left_;
    std::array<T, kStreamBytes / sizeof(T)> run_;
  };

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
          has_tls_ = p.p_memsz > 0;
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
          if (const std::optional<std::size_t> slot = TagSlot(d.d_tag))
            tags_[*slot] = d.d_un.d_val;  // the last one counts
          break;
      }
    }
    Require(ended, ElfFault::kDynamicSection);
  }

  // Where a tag the check reads is kept: the standard ones by number, then
  // the version tags, then the GNU hash table. Others are not read.
  static constexpr std::size_t kVersionTags = DT_VERNEEDNUM - DT_VERSYM + 1;
  static constexpr std::size_t kTagSlots = DT_NUM + kVersionTags + 1;

  static std::optional<std::size_t> TagSlot(Sxword tag) {
    if (tag >= 0 && tag < DT_NUM) return static_cast<std::size_t>(tag);
    if (tag >= DT_VERSYM && tag <= DT_VERNEEDNUM)
      return DT_NUM + static_cast<std::size_t>(tag - DT_VERSYM);
    if (tag == DT_GNU_HASH) return kTagSlots - 1;
    return std::nullopt;
  }

  std::optional<Addr> Tag(Sxword tag) const {
    const std::optional<std::size_t> slot = TagSlot(tag);
    return slot ? tags_[*slot] : std::nullopt;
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
      // The loader applies this many leading entries as relative ones,
      // asserting (and dying) where one is not.
      const Addr relative = Tag(kRela ? DT_RELACOUNT : DT_RELCOUNT).value_or(0);
      CheckRelocationTable(*table, Tag(kind_size).value_or(0), relative);
    }
    if (const std::optional<Addr> table = Tag(DT_JMPREL)) {
      Require(Tag(DT_PLTREL) == static_cast<Addr>(kind),
              ElfFault::kDynamicTables);
      CheckRelocationTable(*table, Tag(DT_PLTRELSZ).value_or(0), 0);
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

  // The `relative` leading entries are applied as relative ones.
  void CheckRelocationTable(Addr table, Addr bytes, Addr relative) {
    using Entry = std::conditional_t<kRela, Rela, Rel>;
    Require(bytes % sizeof(Entry) == 0, ElfFault::kDynamicTables);
    const Addr count = bytes / sizeof(Entry);
    Require(relative <= count, ElfFault::kDynamicTables);
    // Thousands of entries, and a linker writes those that fill the init
    // and fini arrays first, because the arrays open the writable segment
    // and it sorts relative relocations by address. Those few (the head)
    // are taken one by one; the rest need only be shown to write past the
    // arrays, inside one segment, and to be of plain kinds that name
    // symbols that exist. Where a table is not like that, every entry is
    // taken one by one.
    Addr head = 0;
    std::optional<Within> leading;  // bounds for the relative ones
    std::optional<Within> rest;     // and for the others
    bool past_head = false;
    {
      Stream<Entry> entries(*this, table, count);
      Addr index = 0;
      for (auto run = entries.Next(); !run.empty(); run = entries.Next()) {
        const Entry* r = run.data();
        const Entry* const end = r + run.size();
        if (!past_head) {
          while (r != end && r->r_offset < called_to_) ++r;
          head += static_cast<Addr>(r - run.data());
          if (r != end) {
            past_head = true;
            leading = Bounds(r->r_offset, true);
            rest = Bounds(r->r_offset, false);
          }
        }
        const Addr first = index + static_cast<Addr>(r - run.data());
        index += run.size();
        const Entry* const split =
            first >= relative ? r : r + std::min(relative, index) - first;
        if (leading) leading->Add(r, split);
        if (rest) rest->Add(split, end);
      }
    }
    const bool sound =
        !text_relocations_ &&
        (!past_head || (leading && leading->all() && rest && rest->all()));
    Stream<Entry> each(*this, table, sound ? head : count);
    Addr index = 0;
    for (auto run = each.Next(); !run.empty(); run = each.Next())
      for (const Entry& r : run) CheckEach(r, index++ < relative);
  }

  // Bounds that relocations keep, checked over thousands of entries in one
  // pass of 32-bit lanes (offset, its high half, type, symbol): a lane below
  // its bound wraps round to the top bit, which no bound reaches
  // (low <= high < 2^31 in every lane).
  class Within {
   public:
    using Lanes = std::uint32_t __attribute__((vector_size(16)));

    Within(Lanes lows, Lanes highs) : lows_(lows), highs_(highs) {}

    template <typename Entry>
    void Add(const Entry* first, const Entry* last) {
      Lanes wrapped = wrapped_;
#pragma GCC unroll 4
      for (const Entry* r = first; r != last; ++r) {
        Lanes lanes;  // r_offset, r_info
        std::memcpy(&lanes, r, sizeof lanes);
        wrapped |= (lanes - lows_) | (highs_ - lanes);
      }
      wrapped_ = wrapped;
    }

    bool all() const {
      return ((wrapped_[0] | wrapped_[1] | wrapped_[2] | wrapped_[3]) & kTop) ==
             0;
    }

    static constexpr std::uint32_t kTop = std::uint32_t{1} << 31;

   private:
    Lanes lows_;
    Lanes highs_;
    Lanes wrapped_ = {0, 0, 0, 0};
  };

  // The bounds for entries past the called arrays in the writable segment
  // where `first` writes: relative ones without a symbol, or plain ones
  // naming symbols the hash table counts. (TLS descriptors, two words wide,
  // are not plain: they are taken one by one.)
  // None where the lanes cannot hold them (and on machines whose entries
  // are not two little-endian 64-bit words).
  std::optional<Within> Bounds(Addr first, bool relative) const {
    if constexpr (sizeof(Addr) != 8 ||
                  std::endian::native != std::endian::little)
      return std::nullopt;
    const Segment* s = nullptr;
    for (const Segment& segment : loads_)
      if (Inside(segment, first, sizeof(Addr)) && (segment.flags & PF_W) != 0)
        s = &segment;
    if (s == nullptr || s->memsz < sizeof(Addr) || s->vaddr >= Within::kTop ||
        s->memsz >= Within::kTop - s->vaddr || symbol_count_ == 0 ||
        symbol_count_ > Within::kTop)
      return std::nullopt;
    const Addr low = std::max(s->vaddr, called_to_);
    const Addr high = s->vaddr + s->memsz - sizeof(Addr);
    if (low > high) return std::nullopt;
    const auto lane = [](Addr value) {
      return static_cast<std::uint32_t>(value);
    };
    using Lanes = Within::Lanes;
    if (relative)
      return Within(Lanes{lane(low), 0, kRelative, 0},
                    Lanes{lane(high), 0, kRelative, 0});
    return Within(Lanes{lane(low), 0, 0, 0},
                  Lanes{lane(high), 0, kFirstTls - 1, lane(symbol_count_ - 1)});
  }

  // An entry on its own: its target, its kind, its symbol, and the slot of
  // the called arrays it fills.
  template <typename Entry>
  void CheckEach(const Entry& r, bool relative) {
    const std::uint32_t type = RelocType(r.r_info);
    const std::uint32_t symbol = RelocSymbol(r.r_info);
    const Addr width = type == kTlsDesc ? 2 * sizeof(Addr) : sizeof(Addr);
    Require(
        TargetSegment(r.r_offset, width) && (!relative || type == kRelative),
        ElfFault::kDynamicTables);
    symbol_count_ = std::max<Addr>(symbol_count_, Addr{symbol} + 1);
    if (std::find(kTls.begin(), kTls.end(), type) != kTls.end())
      Require(symbol == 0 ? has_tls_ : SymbolType(SymbolAt(symbol)) == STT_TLS,
              ElfFault::kDynamicTables);
    const bool called = TouchesCalledArrays(r.r_offset, width);
    if (type != kIrelative && !called) return;
    Addr addend = 0;
    if constexpr (kRela)
      addend = static_cast<Addr>(r.r_addend);
    else
      addend = LoadedItem<Addr>(r.r_offset);  // what the slot holds
    if (type == kIrelative) Require(IsCode(addend), ElfFault::kDynamicTables);
    if (called)
      Fills(r.r_offset, width, type == kRelative || relative, symbol, addend);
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
    if (TouchesCalledArrays(vaddr, sizeof(Addr)))
      Fills(vaddr, sizeof(Addr), true, 0, LoadedItem<Addr>(vaddr));
  }

  // ---- Symbols, their hash tables and versions ----

  // The loader looks symbols up through the GNU hash table when there is
  // one, else through the classic one; either bounds the symbol table.
  // Relocations may name symbols past that bound, which widens it.
  void CountSymbols() {
    if (const std::optional<Addr> table = Tag(DT_GNU_HASH))
      CheckGnuHash(*table);
    else if (const std::optional<Addr> table = Tag(DT_HASH))
      CheckHash(*table);
  }

  void CheckSymbols() {
    const std::optional<Addr> symtab = Tag(DT_SYMTAB);
    Require(symtab.has_value(), ElfFault::kDynamicTables);
    if (const std::optional<Addr> entry = Tag(DT_SYMENT))
      Require(*entry == sizeof(Sym), ElfFault::kDynamicTables);
    Stream<Sym> symbols(*this, *symtab, symbol_count_);
    if (strings_.count == 0) {  // ended by a zero: a bound is enough
      Word highest = 0;
      for (auto run = symbols.Next(); !run.empty(); run = symbols.Next())
#pragma GCC unroll 4
        for (const Sym& symbol : run)
          highest = std::max(highest, symbol.st_name);
      CheckString(highest);
      return;
    }
    for (auto run = symbols.Next(); !run.empty(); run = symbols.Next())
      for (const Sym& symbol : run) CheckString(symbol.st_name);
  }

  void CheckGnuHash(Addr table) {
    std::array<std::uint32_t, 4> header;
    LoadInto(table, sizeof header, header.data());
    const std::uint32_t buckets = header[0];
    const std::uint32_t first_symbol = header[1];
    const std::uint32_t bloom_words = header[2];
    // The loader masks bloom indices with (words - 1).
    Require(std::has_single_bit(bloom_words), ElfFault::kDynamicTables);
    const Addr bucket_at = Sum(table, 16 + Addr{bloom_words} * sizeof(Addr),
                               ElfFault::kDynamicTables);
    symbol_count_ = std::max<Addr>(symbol_count_, first_symbol);
    // A bucket is empty (0) or starts a chain at a hashed symbol; one less
    // than its start, empty wraps round above every hashed one.
    std::uint32_t lowest = ~std::uint32_t{0};
    std::uint32_t last = 0;
    Stream<std::uint32_t> bucket(*this, bucket_at, buckets);
    for (auto run = bucket.Next(); !run.empty(); run = bucket.Next())
#pragma GCC unroll 4
      for (const std::uint32_t start : run) {
        lowest = std::min(lowest, start - 1);
        last = std::max(last, start);
      }
    Require(first_symbol == 0 || lowest >= first_symbol - 1,
            ElfFault::kDynamicTables);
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
    std::array<std::uint32_t, 2> header;
    LoadInto(table, sizeof header, header.data());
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
    std::uint16_t used = 0;
    Stream<std::uint16_t> versions(*this, *versym, symbol_count_);
    for (auto run = versions.Next(); !run.empty(); run = versions.Next())
      for (const std::uint16_t v : run)
        used = std::max<std::uint16_t>(used, v & 0x7fff);
    Require(used <= highest, ElfFault::kDynamicTables);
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

  // Whether a write of `n` bytes at `vaddr` touches the init or fini
  // arrays. Most relocations lie far from them: one test says so.
  bool TouchesCalledArrays(Addr vaddr, Addr n) const {
    if (vaddr >= called_to_ || vaddr + n <= called_from_) return false;
    return std::any_of(called_.begin(), called_.end(), [&](const auto& array) {
      return vaddr < array.first + array.second && array.first < vaddr + n;
    });
  }

  // A relocation that writes into the called arrays: it must fill one
  // whole slot, with the address of code here (relative), or with a
  // function's, which is checked where it is this library's own.
  void Fills(Addr slot, Addr width, bool relative, std::uint32_t symbol,
             Addr addend) {
    const bool whole_slot =
        width == sizeof(Addr) &&
        std::any_of(called_.begin(), called_.end(), [&](const auto& array) {
          return slot >= array.first && slot - array.first < array.second &&
                 (slot - array.first) % sizeof(Addr) == 0;
        });
    Require(whole_slot, ElfFault::kDynamicTables);
    if (relative) {
      Require(IsCode(addend), ElfFault::kDynamicTables);
    } else {
      const Sym target = SymbolAt(symbol);
      const unsigned kind = SymbolType(target);
      Require(symbol != 0 && addend == 0 &&
                  (kind == STT_FUNC || kind == STT_GNU_IFUNC) &&
                  (target.st_shndx == SHN_UNDEF || IsCode(target.st_value)),
              ElfFault::kDynamicTables);
    }
    filled_.push_back(slot);
  }

  Sym SymbolAt(std::uint32_t index) {
    const std::optional<Addr> symtab = Tag(DT_SYMTAB);
    Require(symtab.has_value(), ElfFault::kDynamicTables);
    return LoadedItem<Sym>(
        Sum(*symtab, Product(index, sizeof(Sym), ElfFault::kDynamicTables),
            ElfFault::kDynamicTables));
  }

  bool IsCode(Addr vaddr) const { return InSegment(vaddr, 1, PF_X); }

  // The loader calls DT_INIT, DT_FINI and every slot of the two arrays.
  // What those functions do is the engine's own code, which no check can
  // judge; that they are code can be checked. Each relocation that fills a
  // slot was checked on its way; a slot that none fills holds an address
  // the loader never moved.
  void CheckCode() {
    for (const Sxword tag : {DT_INIT, DT_FINI})
      if (const std::optional<Addr> at = Tag(tag))
        Require(IsCode(*at), ElfFault::kDynamicTables);
    for (const auto& [at, bytes] : called_) {
      Require(bytes % sizeof(Addr) == 0 && InSegment(at, bytes, 0),
              ElfFault::kDynamicTables);
      for (Addr slot = at; slot < at + bytes; slot += sizeof(Addr))
        Require(
            std::find(filled_.begin(), filled_.end(), slot) != filled_.end(),
            ElfFault::kDynamicTables);
    }
  }

  static constexpr Addr kWindow = 1024;

  int fd_;
  Addr size_;
  Addr window_at_ = 0;
  Addr window_length_ = 0;
  std::array<unsigned char, kWindow> window_;
  std::vector<Segment> loads_;
  std::pair<Addr, Addr> span_;
  Phdr dynamic_{};
  std::array<std::optional<Addr>, kTagSlots> tags_{};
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
  std::vector<Addr> filled_;  // slots of the called arrays that are filled
  bool has_tls_ = false;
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
