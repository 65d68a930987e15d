// The check before loading a DLL, over damaged copies of a small DLL built
// here: each damage is one that the Windows loader follows without
// checking, or one that would make it fault or walk for ever.
#include "platform/pe_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace platform {

std::ostream& operator<<(std::ostream& out, PeFault fault) {
  static const char* const names[] = {
      "kNone",    "kUnreadable", "kCutShort",    "kNotForThisSystem",
      "kHeaders", "kSections",   "kDirectories", "kTables"};
  return out << names[static_cast<int>(fault)];
}

}  // namespace platform

namespace {

using platform::PeFault;
using enum platform::PeDirectory;

constexpr std::uint64_t kBase = 0x180000000;

// Where the builder puts things: the headers, then four sections.
constexpr std::size_t kPe = 0x40;
constexpr std::size_t kOptional = kPe + 24;
constexpr std::size_t kSectionTable = kOptional + 240;
struct SectionPlan {
  const char* name;
  std::uint32_t address, size, raw_at, raw_size, flags;
};
constexpr SectionPlan kSections[] = {
    {".text", 0x1000, 0x100, 0x200, 0x200, 0x60000020},
    {".rdata", 0x2000, 0x400, 0x400, 0x400, 0x40000040},
    // Its memory past the first 0x200 bytes is zeros, not the file's.
    {".data", 0x3000, 0x1000, 0x800, 0x200, 0xc0000040},
    {".reloc", 0x4000, 0x40, 0xa00, 0x200, 0x42000040},
};
constexpr std::uint32_t kImageSize = 0x5000;
constexpr std::size_t kFileSize = 0xc00;

// A valid PE32+ DLL of this machine: two exported functions, imports by
// name and by ordinal, a delayed import, TLS with a callback, a load
// configuration with a security cookie, and relocations for every pointer
// it holds, one block of them at the end of the image.
class Dll {
 public:
  Dll() : bytes_(kFileSize, '\0') {
    bytes_[0] = 'M';
    bytes_[1] = 'Z';
    Put32(60, kPe);
    bytes_.replace(kPe, 4, std::string("PE\0\0", 4));
    Put16(kPe + 4, platform::kPeMachine);
    Put16(kPe + 6, 4);                  // sections
    Put16(kPe + 20, 240);               // optional header size
    Put16(kPe + 22, 0x2022);            // DLL, executable, large address
    Put16(kOptional, 0x20b);            // PE32+
    Put32(kOptional + 16, 0x1000);      // entry point
    Put64(kOptional + 24, kBase);       // image base
    Put32(kOptional + 32, 0x1000);      // section alignment
    Put32(kOptional + 36, 0x200);       // file alignment
    Put32(kOptional + 56, kImageSize);  // image size
    Put32(kOptional + 60, 0x200);       // headers size
    Put16(kOptional + 68, 3);           // console subsystem
    Put32(kOptional + 108, 16);         // directories
    for (std::size_t i = 0; i < std::size(kSections); ++i) {
      const SectionPlan& s = kSections[i];
      const std::size_t h = SectionHeader(i);
      bytes_.replace(h, std::strlen(s.name), s.name);
      Put32(h + 8, s.size);
      Put32(h + 12, s.address);
      Put32(h + 16, s.raw_size);
      Put32(h + 20, s.raw_at);
      Put32(h + 36, s.flags);
    }
    bytes_[At(0x1000)] = '\xc3';  // the code: returns

    SetDirectory(kPeExport, 0x2000, 0x90);
    Put32(At(0x2000) + 12, 0x2080);  // the library's name
    Put32(At(0x2000) + 16, 1);       // first ordinal
    Put32(At(0x2000) + 20, 2);       // functions
    Put32(At(0x2000) + 24, 2);       // names
    Put32(At(0x2000) + 28, 0x2040);  // their addresses
    Put32(At(0x2000) + 32, 0x2048);  // their names
    Put32(At(0x2000) + 36, 0x2050);  // the names' ordinals
    Put32(At(0x2040), 0x1000);
    Put32(At(0x2044), 0x1010);
    Put32(At(0x2048), 0x2060);
    Put32(At(0x204c), 0x2068);
    Put16(At(0x2050), 0);
    Put16(At(0x2052), 1);
    PutString(0x2060, "alpha");
    PutString(0x2068, "beta");
    PutString(0x2080, "fixture.dll");

    SetDirectory(kPeImport, 0x2100, 40);  // one library, then the end
    Put32(At(0x2100), 0x2140);            // lookup table
    Put32(At(0x2100) + 12, 0x2180);       // library name
    Put32(At(0x2100) + 16, 0x3000);       // address table
    const std::uint64_t thunks[] = {0x2190, 0x8000000000000005, 0x21a0, 0};
    for (std::size_t i = 0; i < std::size(thunks); ++i) {
      Put64(At(0x2140) + 8 * i, thunks[i]);
      Put64(At(0x3000) + 8 * i, thunks[i]);
    }
    SetDirectory(kPeImportAddresses, 0x3000, 32);
    PutString(0x2180, "KERNEL32.dll");
    PutString(0x2192, "Sleep");  // after a hint of 0
    PutString(0x21a2, "GetTickCount");

    SetDirectory(kPeTls, 0x2200, 40);
    Put64(At(0x2200), kBase + 0x3100);       // data start
    Put64(At(0x2200) + 8, kBase + 0x3108);   // data end
    Put64(At(0x2200) + 16, kBase + 0x3110);  // index
    Put64(At(0x2200) + 24, kBase + 0x3120);  // callbacks
    Put64(At(0x3120), kBase + 0x1000);

    SetDirectory(kPeLoadConfig, 0x2240, 0x94);
    Put32(At(0x2240), 0x94);
    Put64(At(0x2240) + 88, kBase + 0x3140);  // security cookie

    SetDirectory(kPeDelayImport, 0x2300, 64);
    Put32(At(0x2300), 1);  // offsets, not addresses
    Put32(At(0x2300) + 4, 0x2340);
    Put32(At(0x2300) + 8, 0x3180);   // module handle
    Put32(At(0x2300) + 12, 0x3188);  // address table
    Put32(At(0x2300) + 16, 0x2360);  // lookup table
    PutString(0x2340, "USER32.dll");
    Put64(At(0x2360), 0x2370);
    PutString(0x2372, "MessageBeep");

    // A block for the TLS callback's slot; one whose page is the image's
    // last, whose entries are each checked; one for the pointers of the
    // TLS directory and the load configuration, which the loader follows
    // once they are relocated.
    SetDirectory(kPeRelocations, 0x4000, 44);
    Put32(At(0x4000), 0x3000);
    Put32(At(0x4000) + 4, 12);
    Put16(At(0x4000) + 8, 0xa120);  // 64 bits at 0x3120
    Put16(At(0x4000) + 10, 0);      // padding
    Put32(At(0x4000) + 12, 0x4000);
    Put32(At(0x4000) + 16, 12);
    Put16(At(0x4000) + 20, 0xa100);  // past the blocks themselves
    Put16(At(0x4000) + 22, 0);
    Put32(At(0x4000) + 24, 0x2000);
    Put32(At(0x4000) + 28, 20);
    const std::uint16_t pointers[] = {0xa200, 0xa208, 0xa210, 0xa218, 0xa298};
    for (std::size_t i = 0; i < std::size(pointers); ++i)
      Put16(At(0x4000) + 32 + 2 * i, pointers[i]);
  }

  std::string& bytes() { return bytes_; }

  // The file offset of an address inside a section's data.
  static std::size_t At(std::uint32_t rva) {
    for (const SectionPlan& s : kSections)
      if (rva >= s.address && rva < s.address + s.raw_size)
        return s.raw_at + (rva - s.address);
    ADD_FAILURE() << "not in the file: " << rva;
    return 0;
  }
  static std::size_t SectionHeader(std::size_t i) {
    return kSectionTable + 40 * i;
  }
  static std::size_t DirectoryEntry(int d) {
    return kOptional + 112 + std::size_t{8} * static_cast<std::size_t>(d);
  }

  void SetDirectory(int d, std::uint32_t rva, std::uint32_t size) {
    Put32(DirectoryEntry(d), rva);
    Put32(DirectoryEntry(d) + 4, size);
  }
  void Put16(std::size_t at, std::uint16_t v) { PutLe(at, v, 2); }
  void Put32(std::size_t at, std::uint32_t v) { PutLe(at, v, 4); }
  void Put64(std::size_t at, std::uint64_t v) { PutLe(at, v, 8); }
  void PutString(std::uint32_t rva, const std::string& text) {
    bytes_.replace(At(rva), text.size() + 1, text.c_str(), text.size() + 1);
  }

 private:
  void PutLe(std::size_t at, std::uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      bytes_[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  }

  std::string bytes_;
};

// Checks the bytes as a file; a read past their end fails the test, as
// the Windows reader would fail it.
PeFault Check(const std::string& bytes) {
  return platform::CheckPeImage(
      bytes.size(), [&](std::uint64_t offset, std::span<std::uint8_t> out) {
        if (offset > bytes.size() || out.size() > bytes.size() - offset) {
          ADD_FAILURE() << "read past the end: " << offset << "+" << out.size();
          return false;
        }
        std::memcpy(out.data(), bytes.data() + offset, out.size());
        return true;
      });
}

struct Case {
  const char* what;
  std::function<void(Dll&)> damage;
  PeFault expected;
};

void Truncate(Dll& dll, std::size_t size) { dll.bytes().resize(size); }

TEST(PeCheck, PassesTheFixtureAndFindsEachDamage) {
  if (sizeof(void*) != 8) GTEST_SKIP() << "the fixture is PE32+";
  const Case cases[] = {
      {"the DLL as built", [](Dll&) {}, PeFault::kNone},
      {"padded past its last section",
       [](Dll& d) { d.bytes().append(4096, '\0'); }, PeFault::kNone},
      {"empty", [](Dll& d) { Truncate(d, 0); }, PeFault::kCutShort},
      {"cut inside the DOS header", [](Dll& d) { Truncate(d, 40); },
       PeFault::kCutShort},
      {"cut inside the section table", [](Dll& d) { Truncate(d, 0x160); },
       PeFault::kCutShort},
      {"cut inside the last section", [](Dll& d) { Truncate(d, 0xb00); },
       PeFault::kCutShort},
      {"not MZ", [](Dll& d) { d.bytes()[0] = 'X'; },
       PeFault::kNotForThisSystem},
      {"PE header past the end", [](Dll& d) { d.Put32(60, 0xbfe); },
       PeFault::kCutShort},
      {"PE header offset that wraps 32 bits",
       [](Dll& d) { d.Put32(60, 0xfffffff0); }, PeFault::kCutShort},
      {"no PE signature", [](Dll& d) { d.Put32(kPe, 0); },
       PeFault::kNotForThisSystem},
      {"another machine",
       [](Dll& d) {
         d.Put16(kPe + 4, platform::kPeMachine == 0xaa64 ? 0x8664 : 0xaa64);
       },
       PeFault::kNotForThisSystem},
      {"an executable, not a DLL", [](Dll& d) { d.Put16(kPe + 22, 0x0022); },
       PeFault::kNotForThisSystem},
      {"a PE32 optional header", [](Dll& d) { d.Put16(kOptional, 0x10b); },
       PeFault::kNotForThisSystem},
      {"an optional header too short for its directories",
       [](Dll& d) { d.Put16(kPe + 20, 0x80); }, PeFault::kHeaders},
      {"a section alignment not a power of two",
       [](Dll& d) { d.Put32(kOptional + 32, 0x1800); }, PeFault::kHeaders},
      {"a file alignment above the section alignment",
       [](Dll& d) { d.Put32(kOptional + 36, 0x2000); }, PeFault::kHeaders},
      {"headers too short for the section table",
       [](Dll& d) { d.Put32(kOptional + 60, 0x100); }, PeFault::kHeaders},
      {"headers past the end of the file",
       [](Dll& d) { d.Put32(kOptional + 60, 0x1000); }, PeFault::kCutShort},
      {"no sections", [](Dll& d) { d.Put16(kPe + 6, 0); }, PeFault::kHeaders},
      {"an entry point outside the code",
       [](Dll& d) { d.Put32(kOptional + 16, 0x2000); }, PeFault::kHeaders},
      {"the section table zeroed",
       [](Dll& d) { d.bytes().replace(kSectionTable, 160, 160, '\0'); },
       PeFault::kSections},
      {"two sections swapped",
       [](Dll& d) {
         const std::string first = d.bytes().substr(Dll::SectionHeader(1), 40);
         d.bytes().replace(Dll::SectionHeader(1), 40,
                           d.bytes().substr(Dll::SectionHeader(2), 40));
         d.bytes().replace(Dll::SectionHeader(2), 40, first);
       },
       PeFault::kSections},
      {"a section overlapping the one before",
       [](Dll& d) { d.Put32(Dll::SectionHeader(2) + 12, 0x2800); },
       PeFault::kSections},
      {"a section reaching past the image",
       [](Dll& d) { d.Put32(Dll::SectionHeader(3) + 8, 0x10000); },
       PeFault::kSections},
      {"an image smaller than its sections",
       [](Dll& d) { d.Put32(kOptional + 56, 0x4000); }, PeFault::kSections},
      {"a section's data past the end of the file",
       [](Dll& d) { d.Put32(Dll::SectionHeader(3) + 20, 0xb00); },
       PeFault::kCutShort},
      {"a section's data at an offset that wraps 32 bits",
       [](Dll& d) { d.Put32(Dll::SectionHeader(3) + 20, 0xffffff00); },
       PeFault::kCutShort},
      {"the export table reaching past the image",
       [](Dll& d) { d.Put32(Dll::DirectoryEntry(kPeExport) + 4, 0x10000000); },
       PeFault::kDirectories},
      {"the import table where the file fills nothing",
       [](Dll& d) { d.Put32(Dll::DirectoryEntry(kPeImport), 0x3400); },
       PeFault::kDirectories},
      {"an export address array outside the image",
       [](Dll& d) { d.Put32(Dll::At(0x2000) + 28, 0x8000); }, PeFault::kTables},
      {"an exported name outside the image",
       [](Dll& d) { d.Put32(Dll::At(0x2048), 0x90000); }, PeFault::kTables},
      {"an exported function outside the image",
       [](Dll& d) { d.Put32(Dll::At(0x2044), 0x90000); }, PeFault::kTables},
      {"an ordinal past the functions",
       [](Dll& d) { d.Put16(Dll::At(0x2052), 2); }, PeFault::kTables},
      {"a forwarder string without its end",
       [](Dll& d) {
         // Inside the export directory, so the loader reads it as a name.
         d.Put32(Dll::DirectoryEntry(kPeExport) + 4, 0x400);
         d.bytes().replace(Dll::At(0x23f0), 16, 16, 'x');
         d.Put32(Dll::At(0x2044), 0x23f0);
       },
       PeFault::kTables},
      {"an imported library's name without its end",
       [](Dll& d) {
         d.bytes().replace(Dll::At(0x23f0), 16, 16, 'x');
         d.Put32(Dll::At(0x2100) + 12, 0x23f0);
       },
       PeFault::kTables},
      {"an imported name outside the image",
       [](Dll& d) { d.Put64(Dll::At(0x2140), 0x90000); }, PeFault::kTables},
      {"an import lookup table without its end",
       [](Dll& d) {
         // Imports by ordinal up to the end of the section's data.
         d.bytes().replace(Dll::At(0x23f0), 16, 16, '\x80');
         d.Put32(Dll::At(0x2100), 0x23f0);
       },
       PeFault::kTables},
      {"import addresses past the image",
       [](Dll& d) { d.Put32(Dll::At(0x2100) + 16, 0x4ff0); }, PeFault::kTables},
      {"no end to the import descriptors",
       [](Dll& d) {
         // Descriptors up to the end of the section's data, the last cut
         // short by it, and none that ends the table.
         d.SetDirectory(kPeImport, 0x23a0, 80);
         for (std::uint32_t at = 0x23a0; at < 0x23f0; at += 20) {
           d.Put32(Dll::At(at), 0x2140);
           d.Put32(Dll::At(at) + 12, 0x2180);
           d.Put32(Dll::At(at) + 16, 0x3000);
         }
         d.Put32(Dll::At(0x23f0), 0x2140);
         d.Put32(Dll::At(0x23fc), 0x2180);
       },
       PeFault::kTables},
      {"a delayed import's name outside the image",
       [](Dll& d) { d.Put32(Dll::At(0x2300) + 4, 0x90000); }, PeFault::kTables},
      {"a relocation block longer than the directory",
       [](Dll& d) { d.Put32(Dll::At(0x4000) + 4, 0x100); }, PeFault::kTables},
      {"a relocation block of odd size",
       [](Dll& d) { d.Put32(Dll::At(0x4000) + 4, 11); }, PeFault::kTables},
      {"a relocation past the end of the image",
       [](Dll& d) { d.Put16(Dll::At(0x4000) + 20, 0xaffc); }, PeFault::kTables},
      {"a TLS callback outside the code",
       [](Dll& d) { d.Put64(Dll::At(0x3120), kBase + 0x2000); },
       PeFault::kTables},
      {"TLS callbacks running into memory the file does not fill",
       [](Dll& d) {
         d.Put64(Dll::At(0x31f8), kBase + 0x1000);
         d.Put64(Dll::At(0x2200) + 24, kBase + 0x31f8);
       },
       PeFault::kTables},
      {"a TLS index below the image",
       [](Dll& d) { d.Put64(Dll::At(0x2200) + 16, 0x10); }, PeFault::kTables},
      {"TLS data reaching past the image",
       [](Dll& d) { d.Put64(Dll::At(0x2200) + 8, kBase + 0x9000); },
       PeFault::kTables},
      // The loader writes the index of a TLS slot wherever it says.
      {"a TLS index of zero", [](Dll& d) { d.Put64(Dll::At(0x2200) + 16, 0); },
       PeFault::kTables},
      {"a TLS index in the code",
       [](Dll& d) { d.Put64(Dll::At(0x2200) + 16, kBase + 0x1008); },
       PeFault::kTables},
      {"tables in a section that may not be read",
       [](Dll& d) { d.Put32(Dll::SectionHeader(1) + 36, 0x00000040); },
       PeFault::kDirectories},
      {"a section's data where the loader does not map it from",
       [](Dll& d) {
         // The loader maps from the offset rounded down to 512 bytes.
         d.Put32(Dll::SectionHeader(1) + 20, 0x408);
         d.Put32(Dll::SectionHeader(1) + 16, 0x3f8);
       },
       PeFault::kSections},
      {"an import address table over the descriptors",
       [](Dll& d) { d.Put32(Dll::At(0x2100) + 16, 0x2114); }, PeFault::kTables},
      // The loader relocates before it reads: pointers it follows must be
      // moved once, and nothing it reads may be moved.
      {"a TLS pointer that no relocation moves",
       [](Dll& d) { d.Put16(Dll::At(0x4000) + 34, 0); }, PeFault::kTables},
      {"a TLS pointer moved twice",
       [](Dll& d) { d.Put16(Dll::At(0x4000) + 42, 0xa208); }, PeFault::kTables},
      {"half of a TLS pointer moved as 32 bits",
       [](Dll& d) { d.Put16(Dll::At(0x4000) + 42, 0x320c); }, PeFault::kTables},
      {"a relocation into the import descriptors",
       [](Dll& d) { d.Put16(Dll::At(0x4000) + 42, 0xa10c); }, PeFault::kTables},
      {"a relocation into the relocation blocks",
       [](Dll& d) { d.Put16(Dll::At(0x4000) + 20, 0xa010); }, PeFault::kTables},
      {"a relocation into the export table",
       [](Dll& d) { d.Put16(Dll::At(0x4000) + 42, 0xa040); }, PeFault::kTables},
      {"a security cookie outside the image",
       [](Dll& d) { d.Put64(Dll::At(0x2240) + 88, kBase + 0x90000); },
       PeFault::kTables},
  };
  for (const Case& c : cases) {
    Dll dll;
    c.damage(dll);
    EXPECT_EQ(Check(dll.bytes()), c.expected) << c.what;
  }
}

// Every directory that the loader reads, moved outside the image.
TEST(PeCheck, FindsEachDirectoryOutsideTheImage) {
  if (sizeof(void*) != 8) GTEST_SKIP() << "the fixture is PE32+";
  for (const int d : {kPeExport, kPeImport, kPeResource, kPeException,
                      kPeRelocations, kPeTls, kPeLoadConfig, kPeBoundImport,
                      kPeImportAddresses, kPeDelayImport, kPeRuntimeHeader}) {
    Dll dll;
    dll.SetDirectory(d, kImageSize + 0x1000, 0x40);
    EXPECT_EQ(Check(dll.bytes()), PeFault::kDirectories) << "directory " << d;
    dll.SetDirectory(d, 0x7ffffff0, 0x20);  // its end past 32 bits' reach
    EXPECT_EQ(Check(dll.bytes()), PeFault::kDirectories) << "directory " << d;
  }
}

TEST(PeCheck, AFailedReadIsUnreadable) {
  const std::string bytes = Dll().bytes();
  int reads = 0;
  // The headers read, then nothing more.
  const PeFault fault = platform::CheckPeImage(
      bytes.size(), [&](std::uint64_t offset, std::span<std::uint8_t> out) {
        if (++reads > 2) return false;
        std::memcpy(out.data(), bytes.data() + offset, out.size());
        return true;
      });
  EXPECT_EQ(fault, PeFault::kUnreadable);
}

}  // namespace
