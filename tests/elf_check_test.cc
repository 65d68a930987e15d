// The check before loading, over damaged copies of the engine image that
// the program carries: each damage is one that the dynamic loader does not
// check, and most kill the process that loads the file (SIGBUS, SIGSEGV, an
// assertion in the loader).
#include "platform/elf_check.h"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support.h"

namespace platform {

// Lets GoogleTest print a fault by name; it is found by argument lookup because it shares the
// enum's namespace. The value is the index, so the names must follow the enumerators' order, one
// for each.
std::ostream& operator<<(std::ostream& out, ElfFault fault) {
  static const char* const names[] = {"kNone",           "kUnreadable",
                                      "kCutShort",       "kNotForThisSystem",
                                      "kProgramHeaders", "kDynamicSection",
                                      "kDynamicTables"};
  return out << names[static_cast<int>(fault)];
}

}  // namespace platform

namespace {

using platform::ElfFault;
using Addr = ElfW(Addr);
using Dyn = ElfW(Dyn);
using Ehdr = ElfW(Ehdr);
using Phdr = ElfW(Phdr);
using Rela = ElfW(Rela);
using Sxword = ElfW(Sxword);
using Word = ElfW(Word);

// This machine's kinds of relocation that the cases write.
#if defined(__x86_64__)
constexpr std::uint32_t kAbsolute = R_X86_64_64;
constexpr std::uint32_t kTlsDescriptor = R_X86_64_TLSDESC;
#elif defined(__aarch64__)
constexpr std::uint32_t kAbsolute = R_AARCH64_ABS64;
constexpr std::uint32_t kTlsDescriptor = R_AARCH64_TLSDESC;
#else
constexpr std::uint32_t kAbsolute = 0;
constexpr std::uint32_t kTlsDescriptor = 0;
#endif

// The engine image, with what the cases need to find in it.
class Image {
 public:
  Image() : bytes_(testing_support::EngineImage()) {}

  // A case may change or shorten these bytes at will. Nothing is cached: each lookup below reads
  // them as they are now, so an earlier change affects what later lookups find.
  std::string& bytes() { return bytes_; }
  Ehdr Header() const { return At<Ehdr>(0); }
  std::size_t PhdrOffset(std::size_t i) const {
    return Header().e_phoff + i * sizeof(Phdr);
  }
  Phdr ProgramHeader(std::size_t i) const { return At<Phdr>(PhdrOffset(i)); }
  // The first match, or nullopt. Callers that dereference the result at once rely on the engine
  // having such a header.
  std::optional<std::size_t> FindPhdr(Word type) const {
    for (std::size_t i = 0; i < Header().e_phnum; ++i)
      if (ProgramHeader(i).p_type == type) return i;
    return std::nullopt;
  }
  // Where the loadable segments' bytes end in the file.
  std::size_t LoadedEnd() const {
    std::size_t end = 0;
    for (std::size_t i = 0; i < Header().e_phnum; ++i)
      if (ProgramHeader(i).p_type == PT_LOAD)
        end = std::max<std::size_t>(
            end, ProgramHeader(i).p_offset + ProgramHeader(i).p_filesz);
    return end;
  }
  // The file offset of a loaded address.
  std::size_t OffsetOf(Addr vaddr) const {
    // A segment at address 0x2000 and file offset 0x1000 maps 0x2010 to 0x1010. The bound is
    // p_filesz, not p_memsz, because the zero-filled rest of a segment has no bytes in the file.
    for (std::size_t i = 0; i < Header().e_phnum; ++i) {
      const Phdr p = ProgramHeader(i);
      if (p.p_type == PT_LOAD && vaddr >= p.p_vaddr &&
          vaddr < p.p_vaddr + p.p_filesz)
        return p.p_offset + (vaddr - p.p_vaddr);
    }
    // GoogleTest's fatal assertions need a void function, so this records the failure and returns
    // a placeholder offset.
    ADD_FAILURE() << "address not in the file: " << vaddr;
    return 0;
  }
  // Where the writable segment's memory ends.
  Addr WritableEnd() const {
    // Takes the first writable loadable segment. p_memsz counts the zero-filled part too, which
    // relocations may also write to.
    for (std::size_t i = 0; i < Header().e_phnum; ++i) {
      const Phdr p = ProgramHeader(i);
      if (p.p_type == PT_LOAD && (p.p_flags & PF_W) != 0)
        return p.p_vaddr + p.p_memsz;
    }
    ADD_FAILURE() << "no writable segment";
    return 0;
  }
  // File offset of relocation `n` of the table that `tag` names.
  std::size_t Relocation(Sxword tag, std::size_t n) const {
    // An ELF64 entry takes 24 bytes, so entry 1000 starts 24000 bytes into the table. Only the
    // table's start is looked up; the caller must keep `n` within the table.
    return OffsetOf(TagValue(tag)) + n * sizeof(Rela);
  }
  // Overwrites the first entry with this tag and adds none, so the tag must already be there.
  void SetTag(Sxword tag, Addr value) {
    Put(DynamicTag(tag), Dyn{tag, {value}});
  }
  // File offset of the dynamic section's entry `n`.
  std::size_t DynamicEntry(std::size_t n) const {
    // Goes by the header's file offset, not its address, so no segment lookup is needed.
    return ProgramHeader(*FindPhdr(PT_DYNAMIC)).p_offset + n * sizeof(Dyn);
  }
  // File offset of the first entry with `tag`.
  std::size_t DynamicTag(Sxword tag) const {
    // The tag is compared before the end is tested, so DT_NULL itself can be looked up. The walk
    // has no other bound than that terminator.
    for (std::size_t n = 0;; ++n) {
      const auto d = At<Dyn>(DynamicEntry(n));
      if (d.d_tag == tag) return DynamicEntry(n);
      if (d.d_tag == DT_NULL) {
        ADD_FAILURE() << "no dynamic entry " << tag;
        return 0;
      }
    }
  }
  // d_val and d_ptr share one union and one size, so this serves for addresses as well as for
  // sizes and counts.
  Addr TagValue(Sxword tag) const {
    return At<Dyn>(DynamicTag(tag)).d_un.d_val;
  }

  template <typename T>
  T At(std::size_t offset) const {
    // Copying avoids reading a struct through a pointer that may be misaligned. The offset is not
    // checked, so the whole value must lie within the bytes.
    T value;
    std::memcpy(&value, bytes_.data() + offset, sizeof value);
    return value;
  }
  template <typename T>
  void Put(std::size_t offset, const T& value) {
    // Writes in place and never grows the image; the same bound holds as for At.
    std::memcpy(bytes_.data() + offset, &value, sizeof value);
  }

 private:
  std::string bytes_;
};

// The bytes as an open file of their own.
ElfFault Check(const std::string& bytes) {
  const int fd = ::memfd_create("engine", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  // The write leaves the file position at the end and nothing rewinds it, so the check must not
  // depend on where the position stands.
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()),
            static_cast<ssize_t>(bytes.size()));
  const ElfFault fault = platform::CheckElfImage(fd);
  ::close(fd);
  return fault;
}

// `damage` is a std::function because some cases capture the length of the loaded part, which a
// plain function pointer could not carry.
struct Case {
  const char* what;
  std::function<void(Image&)> damage;
  ElfFault expected;
};

void Truncate(Image& image, std::size_t size) { image.bytes().resize(size); }

TEST(ElfCheck, PassesTheEngineAndFindsEachDamage) {
  if (sizeof(void*) != 8) GTEST_SKIP() << "the cases are written for ELF64";
  // Taken from an undamaged image and captured by value, so the cutting cases need not work it out
  // again.
  const std::size_t loaded_end = Image().LoadedEnd();
  const Case cases[] = {
      {"the engine as carried", [](Image&) {}, ElfFault::kNone},
      {"stamped",
       [](Image& m) {
         // Sixteen bytes replace sixteen, so the size and all offsets stay as they were.
         m.bytes().replace(m.bytes().size() - 384, 16, 16, '\xa5');
       },
       ElfFault::kNone},
      {"cut right after its loaded bytes",
       [=](Image& m) { Truncate(m, loaded_end); }, ElfFault::kNone},
      {"empty", [](Image& m) { Truncate(m, 0); }, ElfFault::kCutShort},
      {"cut inside the header", [](Image& m) { Truncate(m, 40); },
       ElfFault::kCutShort},
      {"cut at 1000 bytes", [](Image& m) { Truncate(m, 1000); },
       ElfFault::kCutShort},
      {"cut at 100000 bytes", [](Image& m) { Truncate(m, 100000); },
       ElfFault::kCutShort},
      {"cut in the middle", [=](Image& m) { Truncate(m, loaded_end / 2); },
       ElfFault::kCutShort},
      {"one byte short of its loaded bytes",
       [=](Image& m) { Truncate(m, loaded_end - 1); }, ElfFault::kCutShort},
      {"not ELF at all", [](Image& m) { m.bytes().replace(0, 4, "text"); },
       ElfFault::kNotForThisSystem},
      {"the other class",
       [](Image& m) {
         m.bytes()[EI_CLASS] = sizeof(void*) == 8 ? ELFCLASS32 : ELFCLASS64;
       },
       ElfFault::kNotForThisSystem},
      {"another machine",
       [](Image& m) {
         auto header = m.Header();
         // Picks whichever of the two the image is not built for, so the case holds on either
         // machine.
         header.e_machine =
             header.e_machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
         m.Put(0, header);
       },
       ElfFault::kNotForThisSystem},
      {"an executable, not a shared object",
       [](Image& m) {
         auto header = m.Header();
         header.e_type = ET_EXEC;
         m.Put(0, header);
       },
       ElfFault::kNotForThisSystem},
      {"program headers zeroed",
       [](Image& m) {
         const auto header = m.Header();
         // The count in the header stays, but each entry now reads as type 0, PT_NULL, so no
         // loadable segment is left.
         const std::size_t table =
             std::size_t{header.e_phnum} * header.e_phentsize;
         m.bytes().replace(header.e_phoff, table, table, '\0');
       },
       ElfFault::kProgramHeaders},
      {"program header table past the end",
       [](Image& m) {
         auto header = m.Header();
         // The table still starts inside the file, but only 8 bytes remain where a single ELF64
         // entry needs 56.
         header.e_phoff = m.bytes().size() - 8;
         m.Put(0, header);
       },
       ElfFault::kCutShort},
      {"loadable segments out of order",
       [](Image& m) {
         const std::size_t a = m.PhdrOffset(0), b = m.PhdrOffset(1);
         const auto first = m.ProgramHeader(0), second = m.ProgramHeader(1);
         // ELF wants loadable segments in ascending address order, so the swap breaks a rule only
         // if both are loadable. A failed ASSERT leaves just this lambda, not the test.
         ASSERT_EQ(first.p_type, PT_LOAD);
         ASSERT_EQ(second.p_type, PT_LOAD);
         m.Put(a, second);
         m.Put(b, first);
       },
       ElfFault::kProgramHeaders},
      {"a segment's size past the end of the file",
       [](Image& m) {
         // The last loadable segment, so that the order stays right.
         std::size_t last = 0;
         for (std::size_t i = 0; i < m.Header().e_phnum; ++i)
           if (m.ProgramHeader(i).p_type == PT_LOAD) last = i;
         auto p = m.ProgramHeader(last);
         // Memory size grows along with file size, since a file size above the memory size would
         // be a different fault.
         p.p_memsz += m.bytes().size();
         p.p_filesz += m.bytes().size();
         m.Put(m.PhdrOffset(last), p);
       },
       ElfFault::kCutShort},
      {"no dynamic section",
       [](Image& m) {
         auto p = m.ProgramHeader(*m.FindPhdr(PT_DYNAMIC));
         p.p_type = PT_NULL;
         m.Put(m.PhdrOffset(*m.FindPhdr(PT_DYNAMIC)), p);
       },
       ElfFault::kDynamicSection},
      {"dynamic section outside what is loaded",
       [](Image& m) {
         const std::size_t i = *m.FindPhdr(PT_DYNAMIC);
         auto p = m.ProgramHeader(i);
         // Only the address moves; the file offset still leads to the intact entries.
         p.p_vaddr += 0x10000000;
         m.Put(m.PhdrOffset(i), p);
       },
       ElfFault::kDynamicSection},
      {"dynamic section without its end",
       [](Image& m) {
         const auto p = m.ProgramHeader(*m.FindPhdr(PT_DYNAMIC));
         // Linkers often leave spare null entries after the first, and any of them would still end
         // the section. So everything from the first DT_NULL to the segment's end is overwritten;
         // the start is looked up once, before the first write.
         for (std::size_t at = m.DynamicTag(DT_NULL);
              at < p.p_offset + p.p_filesz; at += sizeof(Dyn))
           m.Put(at, Dyn{DT_DEBUG, {0}});
       },
       ElfFault::kDynamicSection},
      {"the first dynamic entry's value damaged",
       [](Image& m) {
         auto d = m.At<Dyn>(m.DynamicEntry(0));
         // Linkers commonly put DT_NEEDED first, whose value is an offset into the string table;
         // this one would lie far past its end.
         d.d_un.d_val = 0x7fffffff;
         m.Put(m.DynamicEntry(0), d);
       },
       ElfFault::kDynamicTables},
      {"string table past what is loaded",
       [](Image& m) {
         auto d = m.At<Dyn>(m.DynamicTag(DT_STRSZ));
         d.d_un.d_val = 0x40000000;
         m.Put(m.DynamicTag(DT_STRSZ), d);
       },
       ElfFault::kDynamicTables},
      {"symbol table moved away",
       [](Image& m) {
         auto d = m.At<Dyn>(m.DynamicTag(DT_SYMTAB));
         d.d_un.d_ptr += 0x40000000;
         m.Put(m.DynamicTag(DT_SYMTAB), d);
       },
       ElfFault::kDynamicTables},
      {"a bloom filter size the loader cannot mask",
       [](Image& m) {
         // The GNU hash table starts with four 32-bit fields, and the third, at byte 8, is the
         // bloom filter's word count. The loader masks with count - 1, which needs a power of two:
         // 3 gives the mask 2, which can select only words 0 and 2.
         m.Put<std::uint32_t>(m.OffsetOf(m.TagValue(DT_GNU_HASH)) + 8, 3);
       },
       ElfFault::kDynamicTables},
      {"a relocation that writes into the code",
       [](Image& m) {
         const std::size_t at = m.OffsetOf(m.TagValue(DT_RELA));
         auto r = m.At<Rela>(at);
         // DT_INIT serves as an address known to lie in the code, which is loaded but not
         // writable.
         r.r_offset = m.TagValue(DT_INIT);
         m.Put(at, r);
       },
       ElfFault::kDynamicTables},
      // Past the first few, relocations are checked together for bounds
      // and one by one only when those fail.
      {"a relocation deep in the table that writes into the code",
       [](Image& m) {
         const std::size_t at = m.Relocation(DT_RELA, 1000);
         auto r = m.At<Rela>(at);
         r.r_offset = m.TagValue(DT_INIT);
         m.Put(at, r);
       },
       ElfFault::kDynamicTables},
      {"a relocation deep in the table that writes past what is loaded",
       [](Image& m) {
         const std::size_t at = m.Relocation(DT_JMPREL, 1000);
         auto r = m.At<Rela>(at);
         // The first address past the segment, so the write begins where the memory has ended.
         r.r_offset = m.WritableEnd();
         m.Put(at, r);
       },
       ElfFault::kDynamicTables},
      {"a relocation deep in the table that fills the init array with data",
       [](Image& m) {
         // The last relative relocation, which the linker sorted last.
         const std::size_t at =
             m.Relocation(DT_RELA, m.TagValue(DT_RELACOUNT) - 1);
         auto r = m.At<Rela>(at);
         r.r_offset = m.TagValue(DT_INIT_ARRAY);
         // A relative relocation stores load base plus addend, so the slot would hold the string
         // table's address and the loader would call it.
         r.r_addend = static_cast<Sxword>(m.TagValue(DT_STRTAB));
         m.Put(at, r);
       },
       ElfFault::kDynamicTables},
      {"a relocation deep in the table into the last word of what is loaded",
       [](Image& m) {
         const std::size_t at = m.Relocation(DT_JMPREL, 1000);
         auto r = m.At<Rela>(at);
         // The eight bytes end exactly at the segment's end, so this must pass; it is the lawful
         // neighbour of the case that starts at WritableEnd.
         r.r_offset = m.WritableEnd() - sizeof(Addr);
         m.Put(at, r);
       },
       ElfFault::kNone},
      {"a relative relocation half a word into the init array",
       [](Image& m) {
         const std::size_t at = m.Relocation(DT_RELA, 1000);
         auto r = m.At<Rela>(at);
         // Four bytes in, the write spoils half of one slot and reaches into the next, although
         // its offset equals no slot's address.
         r.r_offset = m.TagValue(DT_INIT_ARRAY) + 4;
         m.Put(at, r);
       },
       ElfFault::kDynamicTables},
      // The loader applies the leading ones that DT_RELACOUNT counts as
      // relative, and dies on an assertion where one is not.
      {"one more leading relocation counted than are relative",
       [](Image& m) { m.SetTag(DT_RELACOUNT, m.TagValue(DT_RELACOUNT) + 1); },
       ElfFault::kDynamicTables},
      {"a leading relocation that is not relative",
       [](Image& m) {
         const std::size_t at = m.Relocation(DT_RELA, 1000);
         auto r = m.At<Rela>(at);
         // The count stays as it was and the entry's type changes instead, the reverse of the case
         // before.
         r.r_info = ELF64_R_INFO(0, kAbsolute);
         m.Put(at, r);
       },
       ElfFault::kDynamicTables},
      {"a plain relocation that fills the init array with data",
       [](Image& m) {
         const std::size_t at =
             m.Relocation(DT_RELA, m.TagValue(DT_RELASZ) / sizeof(Rela) - 1);
         auto r = m.At<Rela>(at);
         r.r_offset = m.TagValue(DT_INIT_ARRAY);
         // With symbol 0 an absolute relocation has no symbol value to add, so the addend alone
         // decides what lands in the slot.
         r.r_info = ELF64_R_INFO(0, kAbsolute);
         r.r_addend = static_cast<Sxword>(m.TagValue(DT_STRTAB));
         m.Put(at, r);
       },
       ElfFault::kDynamicTables},
      // The loader takes the symbol as thread-local and divides by nothing.
      {"a TLS descriptor naming a symbol that is not thread-local",
       [](Image& m) {
         const std::size_t at = m.Relocation(DT_JMPREL, 1000);
         auto r = m.At<Rela>(at);
         // A TLS descriptor fills two words, so it starts 16 bytes before the end and fits. That
         // leaves the symbol, kept from the original entry, as the only thing wrong.
         r.r_offset = m.WritableEnd() - 2 * sizeof(Addr);
         r.r_info = ELF64_R_INFO(ELF64_R_SYM(r.r_info), kTlsDescriptor);
         m.Put(at, r);
       },
       ElfFault::kDynamicTables},
      // Relocations before the end of the called arrays are taken one by
      // one, across more than one buffer of them.
      {"more than a buffer's worth of leading relocations",
       [](Image& m) {
         // Moving the fini array to the slot that relocation 700 fills puts the end of the called
         // arrays there. Size 0 leaves no slot in it that would have to hold a function.
         m.SetTag(DT_FINI_ARRAY,
                  m.At<Rela>(m.Relocation(DT_JMPREL, 700)).r_offset);
         m.SetTag(DT_FINI_ARRAYSZ, 0);
       },
       ElfFault::kNone},
      {"a relocation into the code among as many leading ones",
       [](Image& m) {
         m.SetTag(DT_FINI_ARRAY,
                  m.At<Rela>(m.Relocation(DT_JMPREL, 700)).r_offset);
         m.SetTag(DT_FINI_ARRAYSZ, 0);
         // Entry 100 comes well before entry 700, so it falls among those taken one by one.
         const std::size_t at = m.Relocation(DT_JMPREL, 100);
         auto r = m.At<Rela>(at);
         r.r_offset = m.TagValue(DT_INIT);
         m.Put(at, r);
       },
       ElfFault::kDynamicTables},
      {"a relocation naming a symbol past the table",
       [](Image& m) {
         const std::size_t at = m.OffsetOf(m.TagValue(DT_JMPREL));
         auto r = m.At<Rela>(at);
         // Only the symbol index changes; at 24 bytes a symbol it points some 24 GiB past the
         // table's start.
         r.r_info = ELF64_R_INFO(0x3fffffff, ELF64_R_TYPE(r.r_info));
         m.Put(at, r);
       },
       ElfFault::kDynamicTables},
      {"a symbol version the file does not have",
       [](Image& m) {
         const std::size_t at = m.OffsetOf(m.TagValue(DT_VERSYM));
         // Entries are two bytes each, so +2 is symbol 1, the first after the null symbol. The top
         // bit is only the hidden flag and is clear here, which makes the version index 0x7ff0.
         m.Put<std::uint16_t>(at + 2, 0x7ff0);
       },
       ElfFault::kDynamicTables},
      {"relocation entries of the wrong size",
       [](Image& m) {
         auto d = m.At<Dyn>(m.DynamicTag(DT_RELAENT));
         // ELF64 entries with an addend take 24 bytes; 16 is the size of the kind without one.
         d.d_un.d_val = 16;
         m.Put(m.DynamicTag(DT_RELAENT), d);
       },
       ElfFault::kDynamicTables},
      {"an init function outside the code",
       [](Image& m) {
         auto d = m.At<Dyn>(m.DynamicTag(DT_INIT));
         // The string table is loaded, so the address itself is valid and only its not being code
         // can be at fault.
         d.d_un.d_ptr = m.TagValue(DT_STRTAB);
         m.Put(m.DynamicTag(DT_INIT), d);
       },
       ElfFault::kDynamicTables},
      {"an init array slot pointing at data",
       [](Image& m) {
         const Addr slot = m.TagValue(DT_INIT_ARRAY);
         const std::size_t table = m.OffsetOf(m.TagValue(DT_RELA));
         const std::size_t count = m.TagValue(DT_RELASZ) / sizeof(Rela);
         // The loader fills the slot from its relocation, so the damage goes into the addend of
         // the entry that targets it, not into the slot's bytes in the file.
         for (std::size_t i = 0; i < count; ++i) {
           auto r = m.At<Rela>(table + i * sizeof(Rela));
           if (r.r_offset != slot) continue;
           r.r_addend = static_cast<Sxword>(m.TagValue(DT_STRTAB));
           m.Put(table + i * sizeof(Rela), r);
           return;
         }
         FAIL() << "no relocation fills the init array";
       },
       ElfFault::kDynamicTables},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so damages never add up; EXPECT lets the remaining cases run
    // after a mismatch.
    Image image;
    c.damage(image);
    EXPECT_EQ(Check(image.bytes()), c.expected) << c.what;
  }
}

TEST(ElfCheck, ReadsOnlyRegularFiles) {
  const testing_support::TempDir dir;
  // A directory opens for reading like a file, so the descriptor is valid and only its kind can
  // make the check refuse it.
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  const ElfFault fault = platform::CheckElfImage(fd);
  // Closed before the assertions, because a failed ASSERT returns from the test at once and would
  // leave the descriptor open.
  if (fd >= 0) ::close(fd);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fault, ElfFault::kUnreadable);
}

}  // namespace
