// The mutation campaign: damaged copies of the engine file that a kestrel
// build writes, each run by that build as a real process in a directory of
// its own, with a plain load of the same file in a child as the oracle.
// scripts/mutation-campaign builds and runs it; --help lists the options.
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lite/EntryPoints.h"

// Run copies this environment for its children, behind the extra entries of the call, so a trial
// sees the variables the campaign was started with.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// ExpectedUID reads its 16 bytes at this distance from the end of the file, so a cut moves the
// place it reads from, and a file shorter than this gives the all-zero UID.
constexpr std::size_t kStampDistance = 384;
// The border between the two flip families: one draws offsets from 0 up to 204799, the other from
// 204800 to the end of the file.
constexpr std::size_t kEarly = std::size_t{200} * 1024;  // "the first 200 KB"
constexpr char kRule[] = "-------------------------------------------------";
// The oracle's stdout has to equal this text exactly, besides an exit status of 0, before RunOne
// counts the file as taken.
constexpr char kOracleSaid[] = "oracle passed\n";

// ---- options ----

struct Options {
  std::string kestrel;     // the executable under test
  std::string base;        // a healthy db.dll to start from (else a first run)
  std::string work;        // where runs, kept mutants and results go
  std::string families;    // comma-separated subset, empty for all
  std::string win_oracle;  // the Windows oracle, for --wine
  std::string only;        // comma-separated mutant numbers
  std::uint64_t seed = 1;
  std::size_t count = 5000;
  std::size_t jobs = 2;
  std::size_t sample = 25;
  double timeout = 10;
  double oracle_timeout = 5;
  std::string ranges;  // the carried engine's compared ranges, for --ranges
  bool wine = false;
  bool diagnose = true;     // rerun some mutants with the loader's file log
  bool trial_only = false;  // exit 1 only for what went through the trial
};

[[noreturn]] void Usage(int status) {
  std::fprintf(
      status ? stderr : stdout,
      "usage: kestrel_mutation_campaign [options] KESTREL\n"
      "  --count N          mutants (default 5000), round robin over the "
      "families\n"
      "  --seed S           seed of the generator (default 1)\n"
      "  --jobs J           mutants run at once (default 2)\n"
      "  --timeout SEC      per run of kestrel (default 10; 60 under Wine)\n"
      "  --oracle-timeout SEC  per plain load (default 5; 60 under Wine)\n"
      "  --families A,B     only these families (see the table)\n"
      "  --base FILE        start from this db.dll instead of a first run\n"
      "  --work DIR         results, the base file and kept mutants\n"
      "  --only I,J         run only these mutant numbers and keep them\n"
      "  --sample K         failing mutants listed (default 25)\n"
      "  --no-diagnose      no rerun with the loader's file log\n"
      "  --ranges FILE      the ranges kestrel compares with the engine it\n"
      "                     carries (engine-loader-ranges.txt of its build):\n"
      "                     a mutant that differs in none of them is loaded\n"
      "                     at once, any other goes through the trial (under\n"
      "                     Wine, without it: all of the file but the stamp)\n"
      "  --trial-failures   exit 1 only for a crash, hang or misbehaviour of\n"
      "                     a mutant that went through the trial\n"
      "  --wine --win-oracle ORACLE.EXE   KESTREL is a kestrel.exe, run "
      "under wine\n");
  std::exit(status);
}

// ---- small file and text helpers ----

Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // An unreadable file is an error here, unlike in ReadText, because an empty base or executable
  // would make each later result meaningless.
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A file that cannot be opened gives an empty string, not an exception, so a run without an output
// file reads as one that printed nothing.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The path must not exist yet, since O_EXCL makes open fail on an old file. Prepare and Oracle
// therefore empty their directory before they call this.
void WriteFile(const std::string& path, const std::uint8_t* data,
               std::size_t size, mode_t mode) {
  // O_CLOEXEC closes the descriptor at the exec of a child that another worker spawns meanwhile.
  // Without it that child would hold the new executable open for writing, and starting it would
  // fail for as long as the child lives.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped. A result of
  // zero or below ends in an exception, with the descriptor closed first.
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("cannot write " + path);
    }
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, mode);  // whatever the umask says
  ::close(fd);
}

std::string Hex(std::uint64_t v) {
  // The longest result is 0x, sixteen digits and the terminator, 19 bytes in all.
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%llx",
                static_cast<unsigned long long>(v));
  return buffer;
}

// Turns program output into one line of plain ASCII. Tabs and line ends are escaped too, so quoted
// output cannot break the rows or columns of results.tsv. The limit counts input bytes, so the
// escaped text can be longer than max.
std::string Printable(const std::string& s, std::size_t max = 160) {
  std::string out;
  for (unsigned char c : s.substr(0, max)) {
    // Other control and non-ASCII bytes become hex without padding: byte 7 prints as \x7 and byte
    // 200 as \xc8.
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c < 32 || c > 126)
      out += "\\x" + Hex(c).substr(2);
    else
      out += static_cast<char>(c);
  }
  if (s.size() > max) out += "...";
  return out;
}

// Reads a little-endian number by going from the highest byte down: the bytes 34 12 with width 2
// give 0x1234. The checked at() throws when a field reaches past the end of the file.
std::uint64_t Get(const Bytes& b, std::size_t at, unsigned width) {
  std::uint64_t v = 0;
  for (unsigned i = width; i-- > 0;) v = (v << 8) | b.at(at + i);
  return v;
}

// The inverse of Get: the low byte goes first, and bits of v above the width are dropped. A write
// past the end throws and does not grow the file.
void Put(Bytes& b, std::size_t at, unsigned width, std::uint64_t v) {
  for (unsigned i = 0; i < width; ++i) b.at(at + i) = (v >> (8 * i)) & 0xff;
}

// The UID as kestrel prints it, from the 16 bytes at size - 384.
std::string ExpectedUID(const Bytes& file) {
  // Too short to hold the stamp, so the report is expected to show forty zeros, as many digits as
  // the format below gives.
  if (file.size() < kStampDistance) return std::string(40, '0');
  const std::size_t at = file.size() - kStampDistance;
  // Reads four bytes with the highest first. The last two groups of the UID use this order, while
  // the first three go through the little-endian Get.
  const auto big = [&](std::size_t i) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = (v << 8) | file[at + i + k];
    return v;
  };
  // Five zero-padded groups of 10, 5, 5, 10 and 10 digits make 40. With the bytes 01 00 00 00 at
  // the start of the stamp the first group is 0000000001, and the bytes 00 00 00 01 at offset 8
  // give the same text for the fourth.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%010u%05u%05u%010u%010u",
                static_cast<unsigned>(Get(file, at, 4)),
                static_cast<unsigned>(Get(file, at + 4, 2)),
                static_cast<unsigned>(Get(file, at + 6, 2)), big(8), big(12));
  return buffer;
}

// The complete stdout of a healthy run, CR LF line ends included. RunOne compares byte for byte,
// so one missing or additional character counts as wrong output.
std::string ExpectedReport(const std::string& uid) {
  return std::string(kRule) + "\r\n  uuid=" + uid + "\r\n" + kRule + "\r\n";
}

// ---- mutations ----

// One field of the healthy file that a family may damage.
struct Field {
  // Counted from the start of the file. The parsers turn virtual addresses into file offsets
  // before they build a field.
  std::size_t offset;
  unsigned width;  // 1, 2, 4 or 8 bytes
  // Goes into the mutant's change text, and so names the damaged field in results.tsv and in the
  // printed sample.
  std::string name;
  std::vector<std::uint64_t> choices;  // values worth trying besides noise
  // Relative chance within its family: PickField takes a field of weight 40 forty times as often
  // as one of weight 1.
  int weight = 1;
};

// Make picks the family by its position in the campaign's list and the kind of damage by its name,
// so the names of the families without fields must match the strings compared there.
struct Family {
  std::string name;
  std::string what;
  std::vector<Field> fields;  // empty for truncations and flips
};

struct Mutant {
  std::size_t id = 0;
  std::string family;
  std::string change;  // what was done, for the reader
  // The full damaged file. Main empties it once the outcome is known and any copy to keep has been
  // written.
  Bytes bytes;
};

// Width 8 is a case of its own because shifting a 64-bit value by 64 is undefined. For width 2 the
// result is 0xffff.
std::uint64_t Mask(unsigned width) {
  return width == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * width)) - 1;
}

// A new value for a field: noise of several kinds, the field's own
// choices, and values near the file's size.
std::uint64_t NewValue(std::mt19937_64& rng, const Field& f, std::uint64_t old,
                       std::uint64_t file_size) {
  const std::uint64_t mask = Mask(f.width);
  // Several kinds can give back the old value, such as zero or doubling for a field that is
  // already zero, so the draw is repeated until the value differs.
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::uint64_t v = old;
    // With choices there are twelve kinds, and 9, 10 and 11 all fall to the default case, so a
    // quarter of the draws take a listed choice. Without choices the range stops at 8 and the
    // empty list is not indexed.
    const int kind = static_cast<int>(rng() % (f.choices.empty() ? 9 : 12));
    const std::uint64_t small = 1 + rng() % 16;
    switch (kind) {
      case 0:
        // Flips one bit inside the field's width.
        v ^= std::uint64_t{1} << (rng() % (std::uint64_t{8} * f.width));
        break;
      case 1: {
        // Replaces one byte and keeps the rest: for 0x1234 and byte 1 the result ends in 34.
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
        // Off by 1 to 16. The arithmetic is unsigned and wraps, so 0 less 1 in a 2-byte field
        // becomes 0xffff after the mask.
        v = rng() % 2 ? old + small : old - small;
        break;
      case 5:
        // Moves the value by 1 to 16 steps of 4096 bytes, which keeps its offset within a 4 KiB
        // page and so passes plain alignment checks.
        v = rng() % 2 ? old + 0x1000 * small : old - 0x1000 * small;
        break;
      case 6:
        // Lands between 7 below and 8 above the file size, where an off-by-one bounds check shows.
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
    // Cut to the width before the comparison. A draw that differs from the old value only in
    // higher bits would otherwise count as a change and then write the same bytes back.
    v &= mask;
    if (v != old) return v;
  }
  // Reached when 64 draws all gave the old value. Flipping the lowest bit is certain to differ.
  return old ^ 1;
}

// Damages one field in place and returns the change as text. The old value has to be read before
// Put, as NewValue starts from it and the text shows both.
std::string ApplyField(std::mt19937_64& rng, const Field& f, Bytes& b) {
  const std::uint64_t old = Get(b, f.offset, f.width);
  const std::uint64_t v = NewValue(rng, f, old, b.size());
  Put(b, f.offset, f.width, v);
  return f.name + " @" + Hex(f.offset) + ": " + Hex(old) + " -> " + Hex(v);
}

// A weighted draw. With weights 2, 1 and 3 the total is 6, and a draw of 3 passes the first field
// (1 left) and the second (0 left) and stops at the third. The list must not be empty, since the
// total is the divisor.
const Field& PickField(std::mt19937_64& rng, const std::vector<Field>& fields) {
  std::uint64_t total = 0;
  for (const Field& f : fields) total += static_cast<std::uint64_t>(f.weight);
  std::uint64_t at = rng() % total;
  for (const Field& f : fields) {
    if (at < static_cast<std::uint64_t>(f.weight)) return f;
    at -= static_cast<std::uint64_t>(f.weight);
  }
  // The draw is below the total, so the loop returns first. This line gives the function a result
  // on the remaining path.
  return fields.back();
}

// Changes one byte in the range from from up to but not including to. The range must not be empty,
// because its length is the divisor of the draw.
std::string Flip(std::mt19937_64& rng, Bytes& b, std::size_t from,
                 std::size_t to) {
  const std::size_t at = from + rng() % (to - from);
  const std::uint8_t old = b[at];
  // Half of the flips change one bit and half put in a random byte, drawn again until it differs,
  // so the mutant is not equal to the healthy file.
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
  // Kept from before the resize, for the range of the draws and for the text that is returned.
  const std::size_t size = b.size();
  std::size_t to = 0;
  switch (rng() % 5) {
    case 0:
      to = rng() % size;
      break;
    case 1:
      // Cuts inside the first 4096 bytes, where the file headers are. The bound after the switch
      // covers a file shorter than that.
      to = rng() % 4096;
      break;
    case 2:
      // Spreads the cuts evenly over the powers of two rather than over the bytes. For a file of 1
      // MiB log2 is 20, so a draw of 1024 out of 2048 gives 2 to the 10th, a cut to 1024 bytes.
      to = static_cast<std::size_t>(
          std::exp2(static_cast<double>(rng() % 2048) / 2048.0 *
                    std::log2(static_cast<double>(size))));
      break;
    case 3:
      // Takes 1 to 1024 bytes off the end. For a smaller file the subtraction can wrap to a huge
      // number, which the bound after the switch brings down to size - 1.
      to = size - 1 - rng() % 1024;
      break;
    default: {
      // Goes to a boundary of the file and up to 16 bytes to either side of it. A layout without
      // marks uses the middle of the file.
      const std::size_t mark =
          marks.empty() ? size / 2 : marks[rng() % marks.size()];
      // Signed, so that a mark at 0 with a delta of -16 is clamped to 0 and does not wrap round to
      // a huge size.
      const std::int64_t delta = static_cast<std::int64_t>(rng() % 33) - 16;
      to = static_cast<std::size_t>(
          std::clamp<std::int64_t>(static_cast<std::int64_t>(mark) + delta, 0,
                                   static_cast<std::int64_t>(size) - 1));
    }
  }
  // At least one byte goes in each case, so a truncated mutant is never the whole healthy file.
  to = std::min(to, size - 1);
  b.resize(to);
  return "cut to " + std::to_string(to) + " of " + std::to_string(size) +
         " bytes";
}

// ---- the families of an ELF shared object ----

struct ElfLayout {
  // ParsePe returns this type as well. The order of the families matters, because a mutant's
  // number selects one by position.
  std::vector<Family> families;
  std::vector<std::size_t> marks;  // offsets where parts begin or end
};

// NOLINTBEGIN(cppcoreguidelines-macro-usage)
#define KESTREL_NAME(name) #name,
// KESTREL_NAME makes each listed name a quoted string with a comma, so the list macro expands to
// the initializer of this set. Symbols and exports found in it get a much higher weight.
const std::set<std::string> kEntryPoints = {
    KESTREL_ENGINE_ENTRY_POINTS(KESTREL_NAME)};
#undef KESTREL_NAME
// NOLINTEND(cppcoreguidelines-macro-usage)

ElfLayout ParseElf(const Bytes& b) {
  // Both tests come before the header is copied: the size test keeps memcmp and memcpy within the
  // buffer.
  if (b.size() < sizeof(Elf64_Ehdr) ||
      std::memcmp(b.data(), ELFMAG, SELFMAG) != 0)
    throw std::runtime_error("the healthy file is no ELF file");
  Elf64_Ehdr eh;
  // Structures are copied out of the byte vector instead of being read through a cast pointer, as
  // the bytes carry no promise of alignment or type.
  std::memcpy(&eh, b.data(), sizeof eh);
  ElfLayout out;
  // Builds a field with optional choices and weight, so the long lists below give these where they
  // differ from the defaults.
  const auto field = [](std::size_t at, unsigned w, std::string name,
                        std::vector<std::uint64_t> choices = {},
                        int weight = 1) {
    return Field{at, w, std::move(name), std::move(choices), weight};
  };

  Family ehdr{"elf-header", "ELF header fields", {}};
  // Covers the 16 identification bytes one by one. The first eight, with the magic, class and byte
  // order among them, get double weight over the rest.
  for (unsigned i = 0; i < EI_NIDENT; ++i)
    ehdr.fields.push_back(field(i, 1, "e_ident[" + std::to_string(i) + "]",
                                {0, 1, 2, 3, 0x7f}, i < 8 ? 2 : 1));
  const auto eh_field = [&](std::size_t at, unsigned w, const char* name,
                            std::vector<std::uint64_t> choices = {}) {
    // The named header fields weigh 3, so they come up more often than single identification
    // bytes.
    ehdr.fields.push_back(field(at, w, name, std::move(choices), 3));
  };
  eh_field(offsetof(Elf64_Ehdr, e_type), 2, "e_type",
           {ET_NONE, ET_REL, ET_EXEC, ET_CORE, 0xfe00});
  eh_field(offsetof(Elf64_Ehdr, e_machine), 2, "e_machine",
           {EM_386, EM_AARCH64, EM_RISCV, 0});
  eh_field(offsetof(Elf64_Ehdr, e_version), 4, "e_version", {0, 2});
  eh_field(offsetof(Elf64_Ehdr, e_entry), 8, "e_entry");
  eh_field(offsetof(Elf64_Ehdr, e_phoff), 8, "e_phoff", {0, 0x38, 0x41});
  eh_field(offsetof(Elf64_Ehdr, e_shoff), 8, "e_shoff");
  eh_field(offsetof(Elf64_Ehdr, e_flags), 4, "e_flags");
  eh_field(offsetof(Elf64_Ehdr, e_ehsize), 2, "e_ehsize", {0, 52});
  eh_field(offsetof(Elf64_Ehdr, e_phentsize), 2, "e_phentsize",
           {0, 32, 56, 64});
  // One more and one fewer than the real count are among the choices, so a loader reads one entry
  // beyond the table or misses the last one.
  eh_field(offsetof(Elf64_Ehdr, e_phnum), 2, "e_phnum",
           {0, 1, 0xffff, eh.e_phnum + 1u, eh.e_phnum - 1u});
  eh_field(offsetof(Elf64_Ehdr, e_shentsize), 2, "e_shentsize");
  eh_field(offsetof(Elf64_Ehdr, e_shnum), 2, "e_shnum");
  eh_field(offsetof(Elf64_Ehdr, e_shstrndx), 2, "e_shstrndx");
  out.families.push_back(std::move(ehdr));

  Family phdr{"program-headers", "program headers", {}};
  // Filled from the PT_DYNAMIC header in the loop and used by the walk of the dynamic section.
  // Without such a header both stay 0 and that walk adds nothing.
  std::uint64_t dyn_off = 0, dyn_size = 0;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    // Steps by the entry size that the header states. The values come from the healthy copy, so
    // the offsets are right whatever a mutant does later.
    const std::size_t at = eh.e_phoff + std::size_t{i} * eh.e_phentsize;
    Elf64_Phdr ph;
    std::memcpy(&ph, b.data() + at, sizeof ph);
    const std::string n = "phdr[" + std::to_string(i) + "].";
    phdr.fields.push_back(field(
        at + offsetof(Elf64_Phdr, p_type), 4, n + "p_type",
        {PT_NULL, PT_LOAD, PT_DYNAMIC, PT_INTERP, PT_NOTE, PT_TLS, PT_GNU_RELRO,
         PT_GNU_STACK, PT_GNU_EH_FRAME, 0x6474e553, 0x70000001}));
    phdr.fields.push_back(field(at + offsetof(Elf64_Phdr, p_flags), 4,
                                n + "p_flags",
                                {0, PF_R, PF_R | PF_W, PF_R | PF_X, 7}));
    phdr.fields.push_back(
        field(at + offsetof(Elf64_Phdr, p_offset), 8, n + "p_offset",
              {ph.p_offset + 0x6000, ph.p_offset + 0x1000, 0}));
    phdr.fields.push_back(
        field(at + offsetof(Elf64_Phdr, p_vaddr), 8, n + "p_vaddr"));
    phdr.fields.push_back(
        field(at + offsetof(Elf64_Phdr, p_paddr), 8, n + "p_paddr"));
    // A file size beyond the memory size is one of the choices. The ELF format does not allow that
    // for a loadable segment.
    phdr.fields.push_back(field(at + offsetof(Elf64_Phdr, p_filesz), 8,
                                n + "p_filesz", {ph.p_memsz + 0x1000, 0}));
    phdr.fields.push_back(field(at + offsetof(Elf64_Phdr, p_memsz), 8,
                                n + "p_memsz",
                                {ph.p_filesz, 0, ph.p_memsz + 0x100000}));
    phdr.fields.push_back(field(at + offsetof(Elf64_Phdr, p_align), 8,
                                n + "p_align", {0, 1, 0x1000, 0x200000, 3}));
    // Start and end of each segment become places for Truncate to cut at, as in a file of which
    // some parts were written and others not.
    out.marks.push_back(ph.p_offset);
    out.marks.push_back(ph.p_offset + ph.p_filesz);
    if (ph.p_type == PT_DYNAMIC) {
      dyn_off = ph.p_offset;
      dyn_size = ph.p_filesz;
    }
  }
  out.families.push_back(std::move(phdr));

  // Sections, to find the tables (the healthy file is this build's own).
  struct Sec {
    Elf64_Shdr h;
    std::string name;
  };
  std::vector<Sec> secs;
  // A file without a section table leaves secs empty. The header and dynamic families still get
  // fields, but the symbol, hash, version and relocation families stay empty and Main drops them.
  if (eh.e_shoff && eh.e_shnum) {
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
      Sec s;
      std::memcpy(&s.h, b.data() + eh.e_shoff + std::size_t{i} * eh.e_shentsize,
                  sizeof s.h);
      secs.push_back(s);
    }
    // Names need a second pass: the header of the string table that holds them is itself one of
    // the entries read above.
    const Elf64_Shdr& strs = secs.at(eh.e_shstrndx).h;
    for (Sec& s : secs)
      s.name = reinterpret_cast<const char*>(b.data() + strs.sh_offset +
                                             s.h.sh_name);
    // SHT_NOBITS sections take no bytes in the file and SHT_NULL describes nothing, so neither has
    // a boundary worth cutting at.
    for (const Sec& s : secs)
      if (s.h.sh_type != SHT_NOBITS && s.h.sh_type != SHT_NULL) {
        out.marks.push_back(s.h.sh_offset);
        out.marks.push_back(s.h.sh_offset + s.h.sh_size);
      }
  }
  // Returns the first section of a type, or null. The pointer goes into secs, which must not grow
  // from here on or the pointer would dangle.
  const auto find = [&](std::uint32_t type) -> const Elf64_Shdr* {
    for (const Sec& s : secs)
      if (s.h.sh_type == type) return &s.h;
    return nullptr;
  };
  // Virtual address to file offset, through the loadable segments.
  const auto file_offset = [&](std::uint64_t vaddr) -> std::uint64_t {
    // For a segment at address 0x2000 and file offset 0x1000, address 0x2010 gives 0x1010. The
    // test uses p_filesz, so memory that is zeroed at load and has no bytes in the file is not
    // matched.
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
      Elf64_Phdr ph;
      std::memcpy(&ph, b.data() + eh.e_phoff + std::size_t{i} * eh.e_phentsize,
                  sizeof ph);
      if (ph.p_type == PT_LOAD && vaddr >= ph.p_vaddr &&
          vaddr < ph.p_vaddr + ph.p_filesz)
        return vaddr - ph.p_vaddr + ph.p_offset;
    }
    // All ones stands for an address outside the file, because 0 is a valid file offset.
    return ~std::uint64_t{0};
  };

  // Dynamic section: tags and values.
  Family dyn{"dynamic", "dynamic section entries (tags and values)", {}};
  // Collects from three places: the dynamic entries that describe the arrays, the relocations that
  // write into them, and the bytes of the arrays. It is therefore pushed last.
  Family initfini{"init-fini", "init and fini arrays, and what fills them", {}};
  // Remembered from the dynamic section for the relocation and array loops further down, so the
  // dynamic walk has to come first.
  std::uint64_t init_array = 0, init_size = 0, fini_array = 0, fini_size = 0;
  const std::vector<std::uint64_t> tags = {DT_NULL,       DT_NEEDED,
                                           DT_PLTRELSZ,   DT_PLTGOT,
                                           DT_HASH,       DT_STRTAB,
                                           DT_SYMTAB,     DT_RELA,
                                           DT_RELASZ,     DT_RELAENT,
                                           DT_STRSZ,      DT_SYMENT,
                                           DT_INIT,       DT_FINI,
                                           DT_SONAME,     DT_RPATH,
                                           DT_SYMBOLIC,   DT_REL,
                                           DT_TEXTREL,    DT_JMPREL,
                                           DT_BIND_NOW,   DT_INIT_ARRAY,
                                           DT_FINI_ARRAY, DT_INIT_ARRAYSZ,
                                           DT_FLAGS,      DT_PREINIT_ARRAY,
                                           DT_GNU_HASH,   DT_VERSYM,
                                           DT_VERNEED,    DT_VERNEEDNUM,
                                           DT_VERDEF,     DT_RELACOUNT,
                                           DT_FLAGS_1,    DT_AUXILIARY,
                                           DT_FILTER,     0x6ffffef0,
                                           0x7fffffff,    40,
                                           0x6ffffdff};
  // An entry is 16 bytes, the tag and then the value. The bound needs a whole entry to fit, so a
  // partial one at the end is ignored.
  for (std::uint64_t at = dyn_off; at + 16 <= dyn_off + dyn_size; at += 16) {
    const std::uint64_t tag = Get(b, at, 8), val = Get(b, at + 8, 8);
    const std::string n =
        "dynamic[" + std::to_string((at - dyn_off) / 16) + "]";
    const std::string tname = Hex(tag);
    const std::string tag_label =
        std::string(n).append(".d_tag(").append(tname).append(")");
    const std::string val_label =
        std::string(n).append(".d_val(tag ").append(tname).append(")");
    // Tags weigh the same as values. A changed tag makes the loader miss an entry, or read its
    // value as something else.
    dyn.fields.push_back(field(at, 8, tag_label, tags, 2));
    dyn.fields.push_back(
        field(at + 8, 8, val_label, {val + 0x6000, val + 1, b.size()}, 2));
    if (tag == DT_INIT_ARRAY) init_array = val;
    if (tag == DT_INIT_ARRAYSZ) init_size = val;
    if (tag == DT_FINI_ARRAY) fini_array = val;
    if (tag == DT_FINI_ARRAYSZ) fini_size = val;
    // These entries already went into the dynamic family. They are repeated here with choices that
    // shift the array by one or two pointers.
    if (tag == DT_INIT || tag == DT_FINI || tag == DT_INIT_ARRAY ||
        tag == DT_INIT_ARRAYSZ || tag == DT_FINI_ARRAY ||
        tag == DT_FINI_ARRAYSZ)
      initfini.fields.push_back(
          field(at + 8, 8, val_label, {val + 8, val - 8, val + 0x10, 0}, 3));
    // The loader stops at this tag. The terminator itself has been added by now, so a mutant can
    // replace it, while the padding after it is left out.
    if (tag == DT_NULL) break;
  }
  out.families.push_back(std::move(dyn));

  // Symbols, weighted towards the entry points the program looks up.
  Family syms{"dynsym", "dynamic symbol entries", {}};
  const Elf64_Shdr* dynsym = find(SHT_DYNSYM);
  std::size_t nsyms = 0;
  if (dynsym) {
    // sh_link of a symbol table is the index of its string table, which need not be the only one
    // in the file.
    const Elf64_Shdr& strtab = secs.at(dynsym->sh_link).h;
    nsyms = dynsym->sh_size / sizeof(Elf64_Sym);
    for (std::size_t i = 0; i < nsyms; ++i) {
      const std::size_t at = dynsym->sh_offset + i * sizeof(Elf64_Sym);
      Elf64_Sym s;
      std::memcpy(&s, b.data() + at, sizeof s);
      const std::string name = reinterpret_cast<const char*>(
          b.data() + strtab.sh_offset + s.st_name);
      // An entry point weighs 40 against 1, so damage gathers on the symbols the program looks up
      // and not on the many it does not.
      const int w = kEntryPoints.count(name) ? 40 : 1;
      const std::string n = "dynsym[" + std::to_string(i) + "](" + name + ").";
      syms.fields.push_back(
          field(at + offsetof(Elf64_Sym, st_name), 4, n + "st_name", {}, w));
      // The high four bits are the binding and the low four the type: 0x12 is a global function,
      // 0x22 a weak one, and 0x1a a global function resolved through an indirect call.
      syms.fields.push_back(field(at + offsetof(Elf64_Sym, st_info), 1,
                                  n + "st_info",
                                  {0x12, 0x16, 0x11, 0x22, 0x10, 0x1a, 0}, w));
      syms.fields.push_back(field(at + offsetof(Elf64_Sym, st_other), 1,
                                  n + "st_other", {1, 2, 3}, w));
      syms.fields.push_back(
          field(at + offsetof(Elf64_Sym, st_shndx), 2, n + "st_shndx",
                {SHN_UNDEF, SHN_ABS, SHN_COMMON, 0xff00, 13}, w));
      // The address has twice the weight of the other fields of its symbol: 80 for an entry point
      // and 2 for the rest.
      syms.fields.push_back(
          field(at + offsetof(Elf64_Sym, st_value), 8, n + "st_value",
                {s.st_value + 0x200000, 0x15b000, s.st_value + 1}, 2 * w));
      syms.fields.push_back(
          field(at + offsetof(Elf64_Sym, st_size), 8, n + "st_size", {}, w));
    }
  }
  out.families.push_back(std::move(syms));

  // Hash tables, word by word, headers weighted up.
  Family hash{"hash", "GNU and SysV hash tables", {}};
  if (const Elf64_Shdr* gh = find(SHT_GNU_HASH)) {
    const std::size_t at = gh->sh_offset;
    // The two counts come from the healthy table and give the sizes of the arrays that follow its
    // header.
    const std::uint32_t nbuckets = static_cast<std::uint32_t>(Get(b, at, 4));
    const std::uint32_t bloom = static_cast<std::uint32_t>(Get(b, at + 8, 4));
    const char* hn[] = {"nbuckets", "symoffset", "bloom_size", "bloom_shift"};
    // The four header words weigh 200 each, or they would hardly be drawn among the many bloom,
    // bucket and chain words.
    for (std::size_t i = 0; i < 4; ++i)
      hash.fields.push_back(field(at + 4 * i, 4,
                                  std::string("gnu_hash.") + hn[i],
                                  {0, 1, 0x80000000u, 64}, 200));
    // p runs on through the three loops, so their order must follow the file. With one bloom word
    // and three buckets, the bloom filter is at 16, the buckets at 24 and the chains at 36 from
    // the start.
    std::size_t p = at + 16;
    for (std::uint32_t i = 0; i < bloom; ++i, p += 8)
      hash.fields.push_back(
          field(p, 8, "gnu_hash.bloom[" + std::to_string(i) + "]", {}, 2));
    for (std::uint32_t i = 0; i < nbuckets; ++i, p += 4)
      hash.fields.push_back(
          field(p, 4, "gnu_hash.bucket[" + std::to_string(i) + "]",
                {0, static_cast<std::uint64_t>(nsyms), 0xffffffffu}, 2));
    // The table does not store the number of chain words, so the end of the section bounds this
    // loop.
    for (std::size_t i = 0; p + 4 <= gh->sh_offset + gh->sh_size; ++i, p += 4)
      hash.fields.push_back(
          field(p, 4, "gnu_hash.chain[" + std::to_string(i) + "]", {}, 1));
  }
  if (const Elf64_Shdr* sh = find(SHT_HASH)) {
    // The first two words are the bucket and chain counts of the SysV table, and get the weight of
    // 200.
    for (std::size_t p = sh->sh_offset; p + 4 <= sh->sh_offset + sh->sh_size;
         p += 4)
      hash.fields.push_back(field(
          p, 4, "hash.word[" + std::to_string((p - sh->sh_offset) / 4) + "]",
          {0, 0xffffffffu}, p - sh->sh_offset < 8 ? 200 : 1));
  }
  out.families.push_back(std::move(hash));

  // Version tables.
  Family ver{"versions", "symbol version tables", {}};
  // One 2-byte version index for each dynamic symbol, in the order of the symbol table.
  if (const Elf64_Shdr* vs = find(SHT_GNU_versym))
    for (std::size_t i = 0; i * 2 < vs->sh_size; ++i)
      ver.fields.push_back(field(vs->sh_offset + 2 * i, 2,
                                 "versym[" + std::to_string(i) + "]",
                                 {0, 1, 2, 3, 4, 0x8002, 0x7fff, 40}, 1));
  if (const Elf64_Shdr* vn = find(SHT_GNU_verneed)) {
    // Walks a linked list: vn_next leads from one record to the next, vn_aux to its first
    // auxiliary record, and vna_next along those. Each is a distance from the record that holds
    // it.
    std::size_t p = vn->sh_offset;
    // The counts end both loops, not the links, because the last record of a list has a next
    // distance of 0.
    for (unsigned k = 0; k < vn->sh_info; ++k) {
      Elf64_Verneed v;
      std::memcpy(&v, b.data() + p, sizeof v);
      const std::string n = "verneed[" + std::to_string(k) + "].";
      ver.fields.push_back(field(p + offsetof(Elf64_Verneed, vn_version), 2,
                                 n + "vn_version", {0, 2}, 40));
      ver.fields.push_back(field(p + offsetof(Elf64_Verneed, vn_cnt), 2,
                                 n + "vn_cnt", {0, 100}, 40));
      ver.fields.push_back(field(p + offsetof(Elf64_Verneed, vn_file), 4,
                                 n + "vn_file", {}, 40));
      ver.fields.push_back(
          field(p + offsetof(Elf64_Verneed, vn_aux), 4, n + "vn_aux", {0}, 40));
      ver.fields.push_back(field(p + offsetof(Elf64_Verneed, vn_next), 4,
                                 n + "vn_next", {0, 8}, 40));
      // Starts at the record, not at the section, and must be worked out before p moves on to the
      // next one.
      std::size_t a = p + v.vn_aux;
      for (unsigned j = 0; j < v.vn_cnt; ++j) {
        Elf64_Vernaux x;
        std::memcpy(&x, b.data() + a, sizeof x);
        const std::string m = n + "aux[" + std::to_string(j) + "].";
        ver.fields.push_back(field(a + offsetof(Elf64_Vernaux, vna_hash), 4,
                                   m + "vna_hash", {}, 40));
        ver.fields.push_back(field(a + offsetof(Elf64_Vernaux, vna_flags), 2,
                                   m + "vna_flags", {1, 2}, 40));
        ver.fields.push_back(field(a + offsetof(Elf64_Vernaux, vna_other), 2,
                                   m + "vna_other", {0, 1, 99}, 40));
        ver.fields.push_back(field(a + offsetof(Elf64_Vernaux, vna_name), 4,
                                   m + "vna_name", {}, 40));
        ver.fields.push_back(field(a + offsetof(Elf64_Vernaux, vna_next), 4,
                                   m + "vna_next", {0}, 40));
        a += x.vna_next;
      }
      p += v.vn_next;
    }
  }
  // Treated as plain 2-byte halves without following its records, so a 4-byte field appears as two
  // separate fields.
  if (const Elf64_Shdr* vd = find(SHT_GNU_verdef))
    for (std::size_t p = vd->sh_offset; p + 2 <= vd->sh_offset + vd->sh_size;
         p += 2)
      ver.fields.push_back(field(
          p, 2, "verdef.half[" + std::to_string((p - vd->sh_offset) / 2) + "]",
          {}, 20));
  out.families.push_back(std::move(ver));

  // Relocations: offsets, types, symbols, addends.
  Family rel{
      "relocations", "relocations (offsets, types, symbols, addends)", {}};
  const auto in_array = [](std::uint64_t off, std::uint64_t start,
                           std::uint64_t size) {
    // A start of 0 means that the dynamic section named no such array, and then no offset counts
    // as inside.
    return start && off >= start && off < start + size;
  };
  for (const Sec& s : secs) {
    if (s.h.sh_type != SHT_RELA) continue;
    for (std::size_t i = 0; i * sizeof(Elf64_Rela) < s.h.sh_size; ++i) {
      const std::size_t at = s.h.sh_offset + i * sizeof(Elf64_Rela);
      Elf64_Rela r;
      std::memcpy(&r, b.data() + at, sizeof r);
      const std::string n = s.name + "[" + std::to_string(i) + "].";
      // True when the relocation fills in a slot of the init or fini array, which is how the
      // function pointers get there at load time.
      const bool arrays = in_array(r.r_offset, init_array, init_size) ||
                          in_array(r.r_offset, fini_array, fini_size);
      // The 64-bit r_info is split into two fields: on this little-endian layout the type is in
      // its low half at offset 8 and the symbol index in its high half at offset 12.
      std::vector<Field> fs = {
          field(at, 8, n + "r_offset",
                {r.r_offset + 8, r.r_offset + 0x6000, 0x15b000, 0,
                 r.r_offset + 0x100000}),
          field(at + 8, 4, n + "type",
                {R_X86_64_NONE, R_X86_64_64, R_X86_64_GLOB_DAT,
                 R_X86_64_JUMP_SLOT, R_X86_64_RELATIVE, R_X86_64_COPY,
                 R_X86_64_DTPMOD64, R_X86_64_TPOFF64, R_X86_64_IRELATIVE,
                 R_X86_64_PC32, 37, 200}),
          field(at + 12, 4, n + "sym",
                {0, 1, static_cast<std::uint64_t>(nsyms),
                 static_cast<std::uint64_t>(nsyms - 1)}),
          field(at + 16, 8, n + "r_addend", {0, 0x2ae20, 0x15b000})};
      // The order in this loop matters: the relocation family gets its copy while the weight is
      // still 1, and after that the weight goes up to 8 for the init and fini family.
      for (Field& f : fs) {
        rel.fields.push_back(f);
        f.weight = 8;
        if (arrays) initfini.fields.push_back(f);
      }
    }
  }
  out.families.push_back(std::move(rel));

  for (const auto& [vaddr, size, n] :
       {std::tuple{init_array, init_size, "init_array"},
        std::tuple{fini_array, fini_size, "fini_array"}}) {
    const std::uint64_t off = file_offset(vaddr);
    // Skips an array that has no bytes in a loadable segment, as no field could point at it.
    if (off == ~std::uint64_t{0}) continue;
    for (std::uint64_t i = 0; i * 8 < size; ++i)
      initfini.fields.push_back(
          field(off + 8 * i, 8, std::string(n) + "[" + std::to_string(i) + "]",
                {0, 1, 0x2ae20, 0xffffffffffffffffu}, 8));
  }
  out.families.push_back(std::move(initfini));
  // Equal marks are kept, so a boundary that a segment shares with a section is drawn more often
  // by Truncate.
  std::sort(out.marks.begin(), out.marks.end());
  return out;
}

// ---- the families of a PE DLL ----

ElfLayout ParsePe(const Bytes& b) {
  // The size test makes the header position at 0x3c readable before anything is taken from it.
  if (b.size() < 0x40 || b[0] != 'M' || b[1] != 'Z')
    throw std::runtime_error("the healthy file is no PE file");
  ElfLayout out;
  const auto field = [](std::size_t at, unsigned w, std::string name,
                        std::vector<std::uint64_t> choices = {},
                        int weight = 1) {
    return Field{at, w, std::move(name), std::move(choices), weight};
  };
  // The file offset of the PE signature. The COFF header, the optional header and the section
  // table are all found from it.
  const std::size_t pe = Get(b, 0x3c, 4);
  Family dos{"dos-header", "DOS header and PE signature", {}};
  dos.fields.push_back(field(0, 2, "e_magic", {0, 0x4d5a}, 20));
  dos.fields.push_back(
      field(0x3c, 4, "e_lfanew", {0, pe + 8, pe - 8, 0x40, b.size()}, 40));
  // The words between the magic and the header position keep the default weight of 1, against 20
  // and 40 for the ones that locate the PE part.
  for (std::size_t i = 2; i < 0x3c; i += 2)
    dos.fields.push_back(field(i, 2, "dos+" + Hex(i)));
  dos.fields.push_back(field(pe, 4, "PE signature", {0x4550, 0}, 20));
  out.families.push_back(std::move(dos));

  Family hdr{
      "pe-headers", "COFF and optional header fields, data directories", {}};
  // The COFF header follows the 4-byte signature and is 20 bytes long, so a signature at 0x80 puts
  // it at 0x84 and the optional header at 0x98.
  const std::size_t coff = pe + 4, opt = coff + 20;
  const unsigned nsec = static_cast<unsigned>(Get(b, coff + 2, 2));
  // Gives the start of the section table, which comes after the optional header at whatever size
  // that states.
  const std::size_t optsize = Get(b, coff + 16, 2);
  const struct {
    std::size_t at;
    unsigned w;
    const char* n;
  } coff_fields[] = {
      {0, 2, "Machine"},          {2, 2, "NumberOfSections"},
      {4, 4, "TimeDateStamp"},    {8, 4, "PointerToSymbolTable"},
      {12, 4, "NumberOfSymbols"}, {16, 2, "SizeOfOptionalHeader"},
      {18, 2, "Characteristics"}};
  for (const auto& f : coff_fields)
    hdr.fields.push_back(
        field(coff + f.at, f.w, f.n, {0, 1, 0x14c, 0x8664, 0xaa64}, 3));
  const struct {
    std::size_t at;
    unsigned w;
    const char* n;
  } opt_fields[] = {{0, 2, "Magic"},
                    {2, 1, "MajorLinkerVersion"},
                    {4, 4, "SizeOfCode"},
                    {8, 4, "SizeOfInitializedData"},
                    {12, 4, "SizeOfUninitializedData"},
                    {16, 4, "AddressOfEntryPoint"},
                    {20, 4, "BaseOfCode"},
                    {24, 8, "ImageBase"},
                    {32, 4, "SectionAlignment"},
                    {36, 4, "FileAlignment"},
                    {40, 2, "MajorOperatingSystemVersion"},
                    {48, 2, "MajorSubsystemVersion"},
                    {52, 4, "Win32VersionValue"},
                    {56, 4, "SizeOfImage"},
                    {60, 4, "SizeOfHeaders"},
                    {64, 4, "CheckSum"},
                    {68, 2, "Subsystem"},
                    {70, 2, "DllCharacteristics"},
                    {72, 8, "SizeOfStackReserve"},
                    {80, 8, "SizeOfStackCommit"},
                    {88, 8, "SizeOfHeapReserve"},
                    {96, 8, "SizeOfHeapCommit"},
                    {104, 4, "LoaderFlags"},
                    {108, 4, "NumberOfRvaAndSizes"}};
  // One list of choices serves fields of different widths. NewValue cuts a choice to the width of
  // its field, so 0x10000 becomes 0 in a 2-byte field.
  for (const auto& f : opt_fields)
    hdr.fields.push_back(
        field(opt + f.at, f.w, f.n,
              {0, 1, 0x200, 0x1000, 0x10000, 0x10b, 0x20b, 16, 5}, 3));
  const unsigned ndirs = static_cast<unsigned>(Get(b, opt + 108, 4));
  struct Dir {
    std::uint32_t rva, size;
  };
  // Keeps sixteen entries even if the file states fewer, so the fixed indexes used below (0, 1, 5
  // and 9) stay in range and read as empty.
  std::vector<Dir> dirs(16, Dir{0, 0});
  // The stated count is capped at 16, the size of dirs.
  for (unsigned i = 0; i < std::min(ndirs, 16u); ++i) {
    const std::size_t at = opt + 112 + std::size_t{8} * i;
    dirs[i] = {static_cast<std::uint32_t>(Get(b, at, 4)),
               static_cast<std::uint32_t>(Get(b, at + 4, 4))};
    // An empty entry keeps its zeros and gets no field here. The TLS entry is the exception, since
    // its own family adds it in any case.
    if (!dirs[i].rva && !dirs[i].size) continue;
    hdr.fields.push_back(
        field(at, 4, "DataDirectory[" + std::to_string(i) + "].rva",
              {dirs[i].rva + 0x1000u, dirs[i].rva + 4u, 0}, 4));
    hdr.fields.push_back(
        field(at + 4, 4, "DataDirectory[" + std::to_string(i) + "].size",
              {dirs[i].size + 0x1000u, dirs[i].size / 2, 0}, 4));
  }
  out.families.push_back(std::move(hdr));

  Family sect{"sections", "section table entries", {}};
  struct Sec {
    std::uint32_t va, vsize, raw, rawsize;
  };
  std::vector<Sec> secs;
  const std::size_t st = opt + optsize;
  for (unsigned i = 0; i < nsec; ++i) {
    const std::size_t at = st + std::size_t{40} * i;
    // The values are read in the order of Sec, not of the file: the virtual size stands before the
    // address there, and the raw size before the raw offset.
    Sec s{static_cast<std::uint32_t>(Get(b, at + 12, 4)),
          static_cast<std::uint32_t>(Get(b, at + 8, 4)),
          static_cast<std::uint32_t>(Get(b, at + 20, 4)),
          static_cast<std::uint32_t>(Get(b, at + 16, 4))};
    secs.push_back(s);
    out.marks.push_back(s.raw);
    out.marks.push_back(s.raw + s.rawsize);
    const std::string n = "section[" + std::to_string(i) + "].";
    // The name is eight separate bytes, with or without a terminator, so each byte is a field of
    // its own.
    for (std::size_t k = 0; k < 8; ++k)
      sect.fields.push_back(
          field(at + k, 1, n + "Name[" + std::to_string(k) + "]"));
    const struct {
      std::size_t at;
      unsigned w;
      const char* n;
    } sf[] = {{8, 4, "VirtualSize"},           {12, 4, "VirtualAddress"},
              {16, 4, "SizeOfRawData"},        {20, 4, "PointerToRawData"},
              {24, 4, "PointerToRelocations"}, {32, 2, "NumberOfRelocations"},
              {36, 4, "Characteristics"}};
    for (const auto& f : sf)
      sect.fields.push_back(
          field(at + f.at, f.w, n + f.n,
                {0, 0x1000, 0x200, s.raw + 0x200u, s.va + 0x1000u, 0x60000020,
                 0xc0000040, 0x40000040},
                6));
  }
  out.families.push_back(std::move(sect));
  // Turns an address relative to the image base into a file offset: with a section at 0x1000 whose
  // data starts at 0x400, 0x1010 gives 0x410.
  const auto off_of = [&](std::uint64_t rva) -> std::size_t {
    for (const Sec& s : secs)
      if (rva >= s.va && rva < s.va + std::max(s.vsize, s.rawsize) &&
          rva - s.va < s.rawsize)
        return static_cast<std::size_t>(rva - s.va + s.raw);
    // 0 means that no section holds the address in its file data. It cannot be confused with a
    // result, because the DOS header is at offset 0, and callers test for it.
    return 0;
  };
  // Ends at a zero byte or at the end of the file, and gives an empty string for the offset 0 that
  // off_of returns on failure.
  const auto cstr = [&](std::size_t off) {
    std::string s;
    while (off && off < b.size() && b[off]) s += static_cast<char>(b[off++]);
    return s;
  };
  const auto name_bytes = [&](Family& f, std::size_t off,
                              const std::string& label, int w) {
    const std::string s = cstr(off);
    const std::string prefix = label + "(" + s + ")[";
    // The loop includes the terminator. Overwriting that one joins the name to the bytes after it,
    // while a 0 inside the name cuts it short.
    for (std::size_t k = 0; k <= s.size(); ++k)
      f.fields.push_back(field(off + k, 1, prefix + std::to_string(k) + "]",
                               {'a', 'z', 0, '.'}, w));
  };

  Family imp{"imports", "import descriptors, lookup tables, names", {}};
  if (std::size_t d = off_of(dirs[1].rva)) {
    // Descriptors are 20 bytes each, and one with a zero Name field ends the table. The size test
    // comes first so that Get stays inside the file.
    for (unsigned k = 0; d + 20 <= b.size() && Get(b, d + 12, 4);
         ++k, d += 20) {
      const std::string n = "import[" + std::to_string(k) + "].";
      const char* dn[] = {"OriginalFirstThunk", "TimeDateStamp",
                          "ForwarderChain", "Name", "FirstThunk"};
      for (std::size_t i = 0; i < 5; ++i)
        imp.fields.push_back(
            field(d + 4 * i, 4, n + dn[i], {0, 0xffffffffu}, 20));
      name_bytes(imp, off_of(Get(b, d + 12, 4)), n + "dll", 3);
      // Both thunk tables of the descriptor are walked in the same way: the lookup table through
      // offset 0 and the address table through offset 16.
      for (const auto& [col, label] :
           {std::pair{0u, "ilt"}, std::pair{16u, "iat"}}) {
        std::size_t t = off_of(Get(b, d + col, 4));
        for (unsigned j = 0; t && t + 8 <= b.size(); ++j, t += 8) {
          const std::uint64_t e = Get(b, t, 8);
          // The second choice has the top bit set, which turns the entry into an import by ordinal
          // 1 instead of by name.
          imp.fields.push_back(field(t, 8,
                                     n + label + "[" + std::to_string(j) + "]",
                                     {0, 0x8000000000000001u, e + 2}, 2));
          // Tested after the field was added, so the zero that ends the table can be damaged too,
          // which makes the table appear to go on.
          if (!e) break;
          // Names are added from the lookup table alone, or each would appear twice when both
          // tables point to it. An entry with the top bit set holds an ordinal and has no name.
          if (col == 0 && !(e >> 63)) {
            const std::size_t hn = off_of(e);
            if (hn) {
              imp.fields.push_back(
                  field(hn, 2, n + "hint[" + std::to_string(j) + "]", {}, 1));
              // A 2-byte hint stands before the text of the name.
              name_bytes(imp, hn + 2, n + "name", 1);
            }
          }
        }
      }
    }
  }
  out.families.push_back(std::move(imp));

  Family exp{"exports", "export directory, arrays and names", {}};
  if (const std::size_t e = off_of(dirs[0].rva)) {
    const char* en[] = {"Characteristics",
                        "TimeDateStamp",
                        "Version",
                        "Name",
                        "Base",
                        "NumberOfFunctions",
                        "NumberOfNames",
                        "AddressOfFunctions",
                        "AddressOfNames",
                        "AddressOfNameOrdinals"};
    for (std::size_t i = 0; i < 10; ++i)
      exp.fields.push_back(field(e + 4 * i, 4, std::string("export.") + en[i],
                                 {0, 1, 0xffffffffu, dirs[0].rva + 0u}, 40));
    const std::uint32_t nfun = static_cast<std::uint32_t>(Get(b, e + 20, 4));
    const std::uint32_t nnames = static_cast<std::uint32_t>(Get(b, e + 24, 4));
    const std::size_t funs = off_of(Get(b, e + 28, 4)),
                      names = off_of(Get(b, e + 32, 4)),
                      ords = off_of(Get(b, e + 36, 4));
    // One of the choices is an address inside the export directory, which a PE loader takes for a
    // forwarder string and not for code. The loop is skipped when the array is not in the file.
    for (std::size_t i = 0; funs && i < nfun; ++i)
      exp.fields.push_back(field(funs + 4 * i, 4,
                                 "export.function[" + std::to_string(i) + "]",
                                 {0, dirs[0].rva + 8u, 0x7fffffffu}, 1));
    for (std::size_t i = 0; names && ords && i < nnames; ++i) {
      const std::size_t s = off_of(Get(b, names + 4 * i, 4));
      const std::string nm = cstr(s);
      // An export that kestrel looks up weighs 30, for the same reason as the entry points among
      // the ELF symbols.
      const int w = kEntryPoints.count(nm) ? 30 : 1;
      exp.fields.push_back(field(
          names + 4 * i, 4,
          "export.name[" + std::to_string(i) + "](" + nm + ")", {0, 1}, w));
      exp.fields.push_back(
          field(ords + 2 * i, 2,
                "export.ordinal[" + std::to_string(i) + "](" + nm + ")",
                {0, nfun, 0xffff}, w));
      if (w > 1) {
        name_bytes(exp, s, "export.name", 2);
        // The ordinal table turns the position of a name into a position in the function array: if
        // name 3 holds ordinal 7, its address is function slot 7.
        const std::uint64_t ord = Get(b, ords + 2 * i, 2);
        // Keeps the added field within the function array.
        if (ord < nfun)
          exp.fields.push_back(field(funs + 4 * ord, 4,
                                     "export.function(" + nm + ")",
                                     {0, dirs[0].rva + 8u, 0x7fffffffu}, 30));
      }
    }
  }
  out.families.push_back(std::move(exp));

  Family rel{"base-relocations", "base relocation blocks and entries", {}};
  if (std::size_t r = off_of(dirs[5].rva)) {
    const std::size_t end = r + dirs[5].size;
    // Each block starts with 8 bytes, the page address and the block size, and that size includes
    // these 8 bytes. A block of 12 bytes thus has two entries.
    for (unsigned k = 0; r + 8 <= end && r + 8 <= b.size(); ++k) {
      const std::uint32_t size = static_cast<std::uint32_t>(Get(b, r + 4, 4));
      const std::string n = "reloc_block[" + std::to_string(k) + "].";
      rel.fields.push_back(field(r, 4, n + "PageRVA", {0, 0xfffff000u}, 30));
      rel.fields.push_back(
          field(r + 4, 4, n + "BlockSize", {0, 8, 9, size + 2u}, 30));
      // An entry is 2 bytes, with the type in the high four bits and the offset within the page in
      // the low twelve: 0xa000 is a 64-bit fixup at offset 0.
      for (std::size_t e = r + 8; e + 2 <= r + size; e += 2)
        rel.fields.push_back(
            field(e, 2, n + "entry[" + std::to_string((e - r - 8) / 2) + "]",
                  {0, 0xa000, 0x3000, 0xaffe, 0x5000}, 1));
      // A size below 8 does not even cover the block's own header, and with 0 the walk would stay
      // in the same place.
      if (size < 8) break;
      r += size;
    }
  }
  out.families.push_back(std::move(rel));

  Family tls{"tls", "TLS directory and callbacks", {}};
  // Added even when the entry is empty, so a DLL without TLS can be given a directory address, and
  // this family has fields in either case.
  for (std::size_t i = 0; i < 2; ++i)
    tls.fields.push_back(
        field(opt + 112 + std::size_t{8} * 9 + 4 * i, 4,
              i ? "DataDirectory[9].size" : "DataDirectory[9].rva",
              {0, 8, 0x28}, 10));
  if (const std::size_t t = off_of(dirs[9].rva)) {
    const char* tn[] = {"StartAddressOfRawData", "EndAddressOfRawData",
                        "AddressOfIndex", "AddressOfCallBacks"};
    // The TLS directory holds full virtual addresses, while off_of expects them relative to the
    // image base. The base is subtracted before the callbacks are looked up.
    const std::uint64_t image_base = Get(b, opt + 24, 8);
    for (std::size_t i = 0; i < 4; ++i)
      tls.fields.push_back(field(t + 8 * i, 8, std::string("tls.") + tn[i],
                                 {0, image_base, Get(b, t + 8 * i, 8) + 0x1000},
                                 10));
    tls.fields.push_back(
        field(t + 32, 4, "tls.SizeOfZeroFill", {0, 0x100000}, 10));
    tls.fields.push_back(
        field(t + 36, 4, "tls.Characteristics", {0, 0x00300000}, 5));
    // With no callbacks the stored address is 0, the subtraction wraps to a huge value, off_of
    // finds no section for it, and the loop below does not start.
    std::size_t cb = off_of(Get(b, t + 24, 8) - image_base);
    for (unsigned j = 0; cb && cb + 8 <= b.size(); ++j, cb += 8) {
      const std::uint64_t v = Get(b, cb, 8);
      tls.fields.push_back(field(cb, 8,
                                 "tls.callback[" + std::to_string(j) + "]",
                                 {0, v + 1, image_base, v + 0x1000}, 10));
      // The zero that ends the list has its field by now, so a mutant can turn it into one more
      // callback.
      if (!v) break;
    }
  }
  out.families.push_back(std::move(tls));
  std::sort(out.marks.begin(), out.marks.end());
  return out;
}

// ---- running things ----

struct RunResult {
  bool timed_out = false;
  int status = 0;  // from waitpid
  std::string out, err;
  // Also the number of the process group. Diagnose uses it to tell the main process from its
  // children in the loader's log.
  pid_t pid = 0;
};

std::string DescribeStatus(const RunResult& r) {
  // Has to come first: a run that was killed for its time also carries the status of SIGKILL and
  // would be reported as that signal.
  if (r.timed_out) return "timeout";
  if (WIFSIGNALED(r.status)) {
    // glibc gives the name without its prefix, such as SEGV, or null for a signal without one. The
    // number then takes its place, as in SIG42.
    const char* n = sigabbrev_np(WTERMSIG(r.status));
    return std::string("SIG") +
           (n ? n : std::to_string(WTERMSIG(r.status)).c_str());
  }
  return "exit " + std::to_string(WEXITSTATUS(r.status));
}

// Runs argv in dir, output into files under scratch, killed (with its
// process group) after timeout seconds.
RunResult Run(const std::vector<std::string>& argv, const std::string& dir,
              const std::string& scratch, double timeout,
              const std::vector<std::string>& extra_env = {}) {
  // Both files are truncated by each run that uses the same scratch directory, so they are read
  // into the result before returning. scratch must exist already.
  const std::string out_path = scratch + "/stdout",
                    err_path = scratch + "/stderr";
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Holds the text that env points to, and has to live until the child has been spawned.
  std::vector<std::string> env_store(extra_env);
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  std::vector<char*> env;
  env.reserve(env_store.size() + 1);
  // Pointers are taken once the vector is complete. Taken earlier, they could dangle, because
  // growing it moves its strings.
  for (std::string& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // An empty standard input, so a child that reads from it gets the end of the file at once and
  // does not wait for a terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child leads a process group of its own with its pid as the number. A timeout can then
  // reach its descendants too, and the campaign's own group is left alone.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP |
                                      POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  // The child starts with no signal blocked and default handling for them all, so what the
  // campaign inherited cannot hide a crash in the exit status.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  RunResult r;
  // Another thread's child may hold a just-written executable open for a
  // moment, until its own exec closes it.
  int error = 0;
  // Only ETXTBSY is tried again, up to 100 times with 10 ms between, about one second. Any other
  // error, or success, leaves the loop at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // posix_spawn does not search PATH, so the first argument must be a path. This is why Wine is
    // started through /usr/bin/env.
    error =
        posix_spawn(&r.pid, args[0], &actions, &attr, args.data(), env.data());
    if (error != ETXTBSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (error != 0)
    throw std::runtime_error("cannot start " + argv[0] + ": " +
                             std::strerror(error));
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The clock starts after the spawn worked, so time spent on retries does not shorten the run. It
  // is a steady clock, which changes to the system time do not affect.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  for (;;) {
    // Looks every 2 ms without blocking, which lets one thread watch both the child and the
    // deadline.
    const pid_t w = ::waitpid(r.pid, &r.status, WNOHANG);
    if (w == r.pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      // The negative pid sends the signal to the whole group. The blocking wait after it collects
      // the child, so no zombie is left and the status is filled in.
      r.timed_out = true;
      ::kill(-r.pid, SIGKILL);
      ::waitpid(r.pid, &r.status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  r.out = ReadText(out_path);
  r.err = ReadText(err_path);
  return r;
}

// Processes still running an executable of dir (a trial child that
// outlived a killed run): killed, and counted.
int KillLeftOverProcesses(const std::string& dir) {
  int found = 0;
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"),
                                                 ::closedir);
  // Returns 0 without a readable /proc, and then nothing is killed.
  if (!proc) return 0;
  // readdir is safe on a stream of one's own; readdir_r is deprecated.
  // cppcheck-suppress readdirCalled
  while (const dirent* e = ::readdir(proc.get())) {
    // Process directories are named by their number, and this passes over the other names in
    // /proc.
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    char link[4096];
    const std::string p = std::string("/proc/") + e->d_name + "/exe";
    const ssize_t n = ::readlink(p.c_str(), link, sizeof link - 1);
    // readlink fails for a process that has ended meanwhile, for kernel threads, and for processes
    // this user may not inspect.
    if (n <= 0) continue;
    // readlink does not write a terminator. One byte of the buffer was held back for it.
    link[n] = 0;
    // The slash keeps the workers apart: without it a search for runs/w1 would also match, and
    // kill, what worker 10 runs in runs/w10. dir must be absolute, as the link is.
    if (std::string(link).rfind(dir + "/", 0) == 0) {
      ::kill(std::atoi(e->d_name), SIGKILL);
      ++found;
    }
  }
  return found;
}

// ---- one mutant, start to end ----

enum class Phase { kNone, kBeforeReport, kDatabase, kUnload };

struct Outcome {
  Mutant mutant;
  RunResult run;
  std::string expected;
  bool stdout_ok = false, stderr_ok = false;
  std::string db;  // "none", "complete", or what is wrong with it
  std::vector<std::string> leftovers;
  bool dll_changed = false;
  int processes_left = 0;
  bool oracle_takes = false;
  // The oracle that loads as kestrel does and runs the run's kinds of
  // statement: "takes it", "refuses it (...)", or empty when not asked.
  std::string as_run;
  std::string oracle_status;
  std::string loaded;  // from the diagnostic rerun: "yes", "no" or ""
  Phase crash = Phase::kNone;
  std::string cls;    // crash, misbehaves, loaded, refused
  bool trial = true;  // not the carried engine in every compared range
};

struct Campaign {
  Options opt;
  std::string self;
  std::string linux_oracle;  // beside this tool
  Bytes base;
  Bytes executable;
  std::vector<Family> families;
  std::vector<std::size_t> marks;
  std::string sqlite3;
  // What kestrel compares with the engine it carries: offset and length.
  std::vector<std::pair<std::size_t, std::size_t>> compared;

  // Whether kestrel tries the mutant in a child before loading it: it is
  // not the carried engine in length or in one of the compared ranges.
  bool ThroughTrial(const Mutant& m) const {
    if (m.bytes.size() != base.size()) return true;
    for (const auto& [offset, length] : compared)
      if (offset + length > base.size() ||
          !std::equal(
              base.begin() + static_cast<std::ptrdiff_t>(offset),
              base.begin() + static_cast<std::ptrdiff_t>(offset + length),
              m.bytes.begin() + static_cast<std::ptrdiff_t>(offset)))
        return true;
    return false;
  }

  Mutant Make(std::size_t id) const {
    // Each mutant has its own generator made from the seed and its number, so the result does not
    // depend on which worker makes it or in what order. This is what lets --only repeat one mutant
    // alone.
    std::seed_seq seq{static_cast<std::uint32_t>(opt.seed),
                      static_cast<std::uint32_t>(opt.seed >> 32),
                      static_cast<std::uint32_t>(id), 0x6b657374u};
    std::mt19937_64 rng(seq);
    Mutant m;
    m.id = id;
    // Round robin: with 12 families, mutant 25 belongs to the family at index 1.
    const Family& f = families[id % families.size()];
    m.family = f.name;
    m.bytes = base;
    // These three families have no fields and must be caught by name before the last branch, where
    // PickField would divide by a total of zero.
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

  std::string Exe() const { return opt.wine ? "kestrel.exe" : "kestrel"; }

  std::vector<std::string> Command(const std::string& dir) const {
    if (opt.wine) return {"/usr/bin/env", "wine", dir + "/" + Exe()};
    return {dir + "/" + Exe()};
  }

  // A fresh directory with the executable and the mutant's db.dll.
  void Prepare(const std::string& dir, const Mutant& m) const {
    // Removes whatever the previous mutant left, since leftovers are counted later and WriteFile
    // refuses to replace a file. The directory has to be one that may be wiped.
    fs::remove_all(dir);
    fs::create_directories(dir);
    WriteFile(dir + "/" + Exe(), executable.data(), executable.size(), 0755);
    WriteFile(dir + "/db.dll", m.bytes.data(), m.bytes.size(), 0644);
  }

  // "complete" when meta holds its six rows and the right UID.
  std::string CheckDatabase(const std::string& db, const std::string& scratch,
                            const std::string& uid) const {
    // The query runs on a copy, so sqlite3 can leave nothing in the run's directory, which RunOne
    // is still listing.
    const std::string copy = scratch + "/check.db";
    fs::remove(copy);
    fs::copy_file(db, copy);
    fs::create_directories(scratch + "/q");
    const RunResult r =
        Run({sqlite3, "-batch", "-readonly", copy,
             "SELECT rowid || '=' || value FROM meta ORDER BY rowid;"},
            scratch, scratch + "/q", 20);
    fs::remove(copy);
    // A timeout, a signal or an exit status other than 0 all count as unreadable, with the start
    // of the error text added.
    if (r.timed_out || !WIFEXITED(r.status) || WEXITSTATUS(r.status))
      return "unreadable (" + Printable(r.err, 80) + ")";
    std::map<std::string, std::string> rows;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      // Splits at the first equals sign, so a value may contain others. Lines without one are
      // passed over.
      const std::size_t eq = line.find('=');
      if (eq != std::string::npos)
        rows[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // Missing rows are reported before a wrong count or UID. When all six are there, a count other
    // than 6 means there are additional rows.
    for (const char* k :
         {"me", "generator", "version", "build", "uuid", "db.uuid"})
      if (!rows.count(k)) return std::string("no ") + k + " row";
    if (rows.size() != 6) return std::to_string(rows.size()) + " rows";
    if (rows["uuid"] != uid) return "uuid " + rows["uuid"];
    return "complete";
  }

  RunResult Oracle(const std::string& scratch, const Mutant& m,
                   bool as_run = false) const {
    // A directory apart from the one kestrel uses, with a new copy of the bytes, so neither
    // program sees files that the other made or changed.
    const std::string dir = scratch + "/oracle";
    fs::remove_all(dir);
    fs::create_directories(dir);
    WriteFile(dir + "/db.dll", m.bytes.data(), m.bytes.size(), 0644);
    RunResult r;
    // The Windows oracle is not given the as_run switch, and RunOne does not ask for that answer
    // under Wine.
    if (opt.wine)
      r = Run({"/usr/bin/env", "wine", opt.win_oracle, dir + "/db.dll"}, dir,
              scratch, opt.oracle_timeout);
    else
      r = as_run ? Run({linux_oracle, "--as-run", dir + "/db.dll"}, dir,
                       scratch, opt.oracle_timeout)
                 : Run({linux_oracle, dir + "/db.dll"}, dir, scratch,
                       opt.oracle_timeout);
    // After a timeout a process that left the group may still run from this directory, so it is
    // killed before the directory goes.
    if (r.timed_out) KillLeftOverProcesses(dir);
    fs::remove_all(dir);
    return r;
  }

  // Reruns a mutant with the loader's file log (outside the directory) and
  // tells whether the main process loaded db.dll, and whether it began to
  // unload it.
  std::pair<bool, bool> Diagnose(const std::string& dir,
                                 const std::string& scratch,
                                 const Mutant& m) const {
    // Wipes the directory of the run being judged. RunOne must have taken the output, leftovers
    // and state of db.dll from it by this time.
    Prepare(dir, m);
    const std::string log = scratch + "/ld";
    // glibc adds a dot and the process number to the name given, and a log of an earlier mutant
    // would otherwise be read as part of this run.
    for (const auto& e : fs::directory_iterator(scratch))
      if (e.path().filename().string().rfind("ld.", 0) == 0)
        fs::remove(e.path());
    const RunResult r = Run(Command(dir), dir, scratch, opt.timeout,
                            {"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + log});
    KillLeftOverProcesses(dir);
    bool loaded = false, unloading = false;
    // A log line starts with the number of its process. With pid 812 a line that begins with 812:
    // counts, while one from a trial child has another number and is ignored.
    const std::string me = std::to_string(r.pid) + ":";
    for (const auto& e : fs::directory_iterator(scratch)) {
      if (e.path().filename().string().rfind("ld.", 0) != 0) continue;
      std::istringstream lines(ReadText(e.path()));
      for (std::string line; std::getline(lines, line);) {
        const std::size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos ||
            line.compare(start, me.size(), me) != 0)
          continue;
        // The engine can appear in the log under its own name or as a descriptor path, and either
        // form counts.
        const bool ours = line.find("db.dll") != std::string::npos ||
                          line.find("/proc/self/fd/") != std::string::npos;
        if (!ours) continue;
        // The loader writes this once mapping and relocation are done and the initializers are
        // about to run, so a file refused earlier does not show it.
        if (line.find("calling init:") != std::string::npos) loaded = true;
        if (line.find("calling fini:") != std::string::npos) unloading = true;
      }
      fs::remove(e.path());
    }
    return {loaded, unloading};
  }

  Outcome RunOne(const Mutant& m, const std::string& dir,
                 const std::string& scratch) const {
    Outcome o;
    o.mutant = m;
    o.trial = ThroughTrial(m);
    const std::string uid = ExpectedUID(m.bytes);
    o.expected = ExpectedReport(uid);
    const RunResult oracle = Oracle(scratch, m);
    o.oracle_takes = !oracle.timed_out && WIFEXITED(oracle.status) &&
                     WEXITSTATUS(oracle.status) == 0 &&
                     oracle.out == kOracleSaid;
    o.oracle_status = DescribeStatus(oracle);
    if (!oracle.err.empty())
      o.oracle_status += ": " + Printable(oracle.err, 120);

    Prepare(dir, m);
    o.run = Run(Command(dir), dir, scratch, opt.timeout);
    o.processes_left = KillLeftOverProcesses(dir);
    o.stdout_ok = o.run.out == o.expected;
    o.stderr_ok = o.run.err.empty();
    o.db = "none";
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string n = e.path().filename().string();
      if (n == Exe() || n == "db.dll") continue;
      if (n == "kestrel.db" && e.is_regular_file())
        o.db = CheckDatabase(e.path().string(), scratch, uid);
      else
        o.leftovers.push_back(n);
    }
    o.dll_changed =
        !fs::exists(dir + "/db.dll") || ReadAll(dir + "/db.dll") != m.bytes;

    const bool exited0 = !o.run.timed_out && WIFEXITED(o.run.status) &&
                         WEXITSTATUS(o.run.status) == 0;
    if (!exited0) {
      o.cls = "crash";
      if (o.run.out.empty()) {
        o.crash = Phase::kBeforeReport;
      } else if (o.db == "complete") {
        o.crash = Phase::kUnload;
      } else {
        o.crash = Phase::kDatabase;
        if (opt.diagnose && !opt.wine && Diagnose(dir, scratch, m).second)
          o.crash = Phase::kUnload;
      }
    } else if (!o.stderr_ok || !o.stdout_ok ||
               (o.db != "none" && o.db != "complete") || !o.leftovers.empty() ||
               o.dll_changed || o.processes_left) {
      o.cls = "misbehaves";
    } else if (o.db == "complete") {
      o.cls = "loaded";
    } else {
      o.cls = "refused";
      // No database: refused, or loaded by an engine that could not make
      // one. Only the first counts against the gate.
      if (o.oracle_takes && opt.diagnose && !opt.wine) {
        o.loaded = Diagnose(dir, scratch, m).first ? "yes" : "no";
        if (o.loaded == "yes") o.cls = "loaded-no-db";
      }
    }
    // Where the plain oracle takes a file that kestrel did not handle, the
    // oracle that does what the run's trial does tells whether the trial
    // could have seen it.
    if (o.oracle_takes && !opt.wine && o.cls != "loaded" &&
        o.cls != "loaded-no-db") {
      const RunResult r = Oracle(scratch, m, true);
      const bool takes = !r.timed_out && WIFEXITED(r.status) &&
                         WEXITSTATUS(r.status) == 0 && r.out == kOracleSaid;
      o.as_run = takes ? "takes it" : "refuses it (" + DescribeStatus(r) + ")";
    }
    return o;
  }
};

// Lists what differs from a clean run and ends with the oracle's answer, so a clean refusal reads
// as exit 0; oracle takes it, or refuses it with the reason.
std::string Summary(const Outcome& o) {
  std::string s = DescribeStatus(o.run);
  if (!o.stdout_ok)
    s += o.run.out.empty() ? ", no stdout"
                           : ", stdout \"" + Printable(o.run.out, 120) + "\"";
  if (!o.stderr_ok) s += ", stderr \"" + Printable(o.run.err, 200) + "\"";
  if (o.db != "none") s += ", kestrel.db " + o.db;
  for (const std::string& l : o.leftovers) s += ", left " + l;
  if (o.dll_changed) s += ", db.dll changed";
  if (o.processes_left)
    s += ", " + std::to_string(o.processes_left) + " process(es) left running";
  s += "; oracle " + std::string(o.oracle_takes
                                     ? "takes it"
                                     : "refuses it (" + o.oracle_status + ")");
  if (!o.as_run.empty()) s += "; with the run's statements it " + o.as_run;
  return s;
}

// A refusal is a failure only where the plain oracle takes the file. The classes loaded and
// loaded-no-db do not fail, and the stricter oracle is not asked here.
bool Failing(const Outcome& o) {
  return o.cls == "crash" || o.cls == "misbehaves" ||
         (o.cls == "refused" && o.oracle_takes);
}

// What the trial exists to stop: a file that went through it still
// crashed, hung or misbehaved.
bool FailedTheTrial(const Outcome& o) {
  return o.trial && (o.cls == "crash" || o.cls == "misbehaves");
}

// Inside single quotes the shell changes nothing, so a quote in the text has to close them, add an
// escaped quote and open them again: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

int Main(int argc, char** argv) {
  Options opt;
  bool timeout_set = false, oracle_timeout_set = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto next = [&]() -> std::string {
      if (i + 1 >= argc) Usage(2);
      return argv[++i];
    };
    if (a == "--help" || a == "-h") Usage(0);
    if (a == "--count")
      opt.count = std::stoul(next());
    else if (a == "--seed")
      opt.seed = std::stoull(next());
    else if (a == "--jobs")
      opt.jobs = std::max<std::size_t>(1, std::stoul(next()));
    else if (a == "--timeout")
      opt.timeout = std::stod(next()), timeout_set = true;
    else if (a == "--oracle-timeout")
      opt.oracle_timeout = std::stod(next()), oracle_timeout_set = true;
    else if (a == "--families")
      opt.families = next();
    else if (a == "--base")
      opt.base = next();
    else if (a == "--work")
      opt.work = next();
    else if (a == "--only")
      opt.only = next();
    else if (a == "--sample")
      opt.sample = std::stoul(next());
    else if (a == "--no-diagnose")
      opt.diagnose = false;
    else if (a == "--ranges")
      opt.ranges = next();
    else if (a == "--trial-failures")
      opt.trial_only = true;
    else if (a == "--wine")
      opt.wine = true;
    else if (a == "--win-oracle")
      opt.win_oracle = fs::absolute(next()).string();
    else if (!a.empty() && a[0] != '-' && opt.kestrel.empty())
      opt.kestrel = fs::absolute(a).string();
    else
      Usage(2);
  }
  if (opt.kestrel.empty() || (opt.wine && opt.win_oracle.empty())) Usage(2);
  if (opt.wine && !timeout_set) opt.timeout = 60;
  if (opt.wine && !oracle_timeout_set) opt.oracle_timeout = 60;

  Campaign c;
  c.opt = opt;
  c.self = fs::read_symlink("/proc/self/exe").string();
  c.executable = ReadAll(opt.kestrel);
  c.linux_oracle =
      (fs::path(c.self).parent_path() / "kestrel_mutation_oracle").string();
  if (!opt.wine && !fs::exists(c.linux_oracle))
    throw std::runtime_error("no " + c.linux_oracle);
  c.sqlite3 = "/usr/bin/sqlite3";
  if (!fs::exists(c.sqlite3))
    throw std::runtime_error(
        "no /usr/bin/sqlite3 (scripts/install-deps bench)");
  if (opt.work.empty()) {
    char tmpl[] = "/tmp/kestrel-campaign.XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("no temporary directory");
    c.opt.work = tmpl;
  }
  const std::string work = fs::absolute(c.opt.work).string();
  fs::create_directories(work);

  // The healthy file: written by this build on its first run.
  if (opt.base.empty()) {
    const std::string dir = work + "/first-run";
    fs::remove_all(dir);
    fs::create_directories(dir);
    WriteFile(dir + "/" + c.Exe(), c.executable.data(), c.executable.size(),
              0755);
    const RunResult r = Run(c.Command(dir), dir, work, c.opt.timeout);
    c.base = ReadAll(dir + "/db.dll");
    const std::string db =
        c.CheckDatabase(dir + "/kestrel.db", work, ExpectedUID(c.base));
    if (r.out != ExpectedReport(ExpectedUID(c.base)) || !r.err.empty() ||
        db != "complete" || r.timed_out || r.status != 0)
      throw std::runtime_error(
          "the first run is not healthy: " + DescribeStatus(r) + ", stdout \"" +
          Printable(r.out) + "\", stderr \"" + Printable(r.err) +
          "\", kestrel.db " + db);
    fs::copy_file(dir + "/db.dll", work + "/base.dll",
                  fs::copy_options::overwrite_existing);
    fs::remove_all(dir);
  } else {
    c.base = ReadAll(opt.base);
    if (fs::absolute(opt.base) != work + "/base.dll")
      fs::copy_file(opt.base, work + "/base.dll",
                    fs::copy_options::overwrite_existing);
  }

  if (!opt.ranges.empty()) {
    std::ifstream in(opt.ranges);
    std::size_t offset = 0, length = 0;
    while (in >> offset >> length) c.compared.emplace_back(offset, length);
    if (c.compared.empty())
      throw std::runtime_error("no ranges in " + opt.ranges);
  } else if (opt.wine && c.base.size() > 384) {
    // kestrel.exe compares all of the file but the 16 stamp bytes.
    c.compared = {{0, c.base.size() - 384}, {c.base.size() - 368, 368}};
  } else if (opt.trial_only) {
    throw std::runtime_error(
        "--trial-failures needs --ranges: which mutants go through the trial");
  }

  ElfLayout layout = opt.wine ? ParsePe(c.base) : ParseElf(c.base);
  layout.families.push_back({"truncate", "truncations at many sizes", {}});
  layout.families.push_back(
      {"flip-first-200k", "byte flips in the first 200 KB", {}});
  layout.families.push_back(
      {"flip-beyond-200k", "byte flips past 200 KB (code and data)", {}});
  std::set<std::string> wanted;
  for (std::size_t p = 0; p < opt.families.size();) {
    const std::size_t q =
        std::min(opt.families.find(',', p), opt.families.size());
    wanted.insert(opt.families.substr(p, q - p));
    p = q + 1;
  }
  for (Family& f : layout.families)
    if ((wanted.empty() || wanted.count(f.name)) &&
        (!f.fields.empty() || f.name == "truncate" ||
         f.name.rfind("flip", 0) == 0))
      c.families.push_back(std::move(f));
  if (c.families.empty()) throw std::runtime_error("no family to mutate");
  c.marks = layout.marks;

  std::vector<std::size_t> ids;
  if (!opt.only.empty()) {
    std::istringstream list(opt.only);
    for (std::string id; std::getline(list, id, ',');)
      ids.push_back(std::stoul(id));
  } else {
    for (std::size_t i = 0; i < opt.count; ++i) ids.push_back(i);
  }

  std::fprintf(stderr,
               "campaign: %zu mutants of %s (%zu bytes), seed %llu, %zu at "
               "once; work %s\n",
               ids.size(), (work + "/base.dll").c_str(), c.base.size(),
               static_cast<unsigned long long>(opt.seed), opt.jobs,
               work.c_str());
  std::vector<Outcome> outcomes(ids.size());
  std::atomic<std::size_t> next{0}, done{0};
  std::mutex print;
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < opt.jobs; ++w) {
    workers.emplace_back([&, w] {
      const std::string scratch = work + "/w" + std::to_string(w);
      const std::string dir = work + "/runs/w" + std::to_string(w);
      fs::create_directories(scratch);
      for (std::size_t k; (k = next++) < ids.size();) {
        Outcome o;
        try {
          o = c.RunOne(c.Make(ids[k]), dir, scratch);
        } catch (const std::exception& e) {
          const std::lock_guard lock(print);
          std::fprintf(stderr, "campaign: mutant %zu: %s\n", ids[k], e.what());
          std::exit(2);
        }
        if (Failing(o) || !opt.only.empty()) {
          // Kept as given to kestrel, to run again by hand.
          const std::string keep =
              work + "/kept/" + std::to_string(o.mutant.id);
          c.Prepare(keep, o.mutant);
        }
        o.mutant.bytes.clear();
        o.mutant.bytes.shrink_to_fit();
        outcomes[k] = std::move(o);
        const std::size_t n = ++done;
        if (n % 250 == 0 || n == ids.size()) {
          const std::lock_guard lock(print);
          const double s = std::chrono::duration<double>(
                               std::chrono::steady_clock::now() - started)
                               .count();
          std::fprintf(stderr, "campaign: %zu/%zu done, %.0f s\n", n,
                       ids.size(), s);
        }
      }
      fs::remove_all(dir);
    });
  }
  for (std::thread& t : workers) t.join();
  fs::remove_all(work + "/runs");

  // Results, one line a mutant.
  {
    std::ofstream tsv(work + "/results.tsv");
    tsv << "id\tfamily\tchange\tclass\tphase\tresult\n";
    for (const Outcome& o : outcomes)
      tsv << o.mutant.id << '\t' << o.mutant.family << '\t' << o.mutant.change
          << '\t' << o.cls << '\t' << static_cast<int>(o.crash) << '\t'
          << Summary(o) << '\n';
  }

  struct Row {
    std::size_t n = 0, crash_before = 0, crash_db = 0, crash_unload = 0,
                hang = 0;
    std::size_t mis_stderr = 0, mis_stdout = 0, mis_db = 0, mis_left = 0,
                mis = 0;
    std::size_t loaded = 0, loaded_no_db = 0, refused = 0, refused_oracle = 0;
    std::size_t refused_as_run = 0;
    std::size_t trial = 0, trial_failed = 0;
  };
  std::map<std::string, Row> rows;
  std::vector<std::string> order;
  for (const Family& f : c.families) order.push_back(f.name);
  for (const Outcome& o : outcomes) {
    for (const std::string& key : {o.mutant.family, std::string("all")}) {
      Row& r = rows[key];
      ++r.n;
      if (o.trial) ++r.trial;
      if (FailedTheTrial(o)) ++r.trial_failed;
      if (o.cls == "crash") {
        if (o.run.timed_out) ++r.hang;
        if (o.crash == Phase::kBeforeReport) ++r.crash_before;
        if (o.crash == Phase::kDatabase) ++r.crash_db;
        if (o.crash == Phase::kUnload) ++r.crash_unload;
      } else if (o.cls == "misbehaves") {
        ++r.mis;
        if (!o.stderr_ok) ++r.mis_stderr;
        if (!o.stdout_ok) ++r.mis_stdout;
        if (o.db != "none" && o.db != "complete") ++r.mis_db;
        if (!o.leftovers.empty() || o.dll_changed || o.processes_left)
          ++r.mis_left;
      } else if (o.cls == "loaded") {
        ++r.loaded;
      } else if (o.cls == "loaded-no-db") {
        ++r.loaded_no_db;
      } else {
        ++r.refused;
        if (o.oracle_takes) ++r.refused_oracle;
        if (o.as_run == "takes it") ++r.refused_as_run;
      }
    }
  }
  order.emplace_back("all");
  std::printf(
      "\n%s mutation campaign: %s, seed %llu, %zu mutants, %.0f s\n\n",
      opt.wine ? "Windows (Wine)" : "Linux", opt.kestrel.c_str(),
      static_cast<unsigned long long>(opt.seed), ids.size(),
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
          .count());
  std::printf(
      "| family | mutants | crash, hang or abort: before the report / database "
      "step / at unload (of them hangs) "
      "| misbehaves, exit 0: stderr / wrong stdout / bad kestrel.db / files or "
      "processes left "
      "| loaded, database made | loaded, no database | refused | refused "
      "although the oracle takes it (of them, also with the run's "
      "statements) | went through the trial: all / crashed, hung or "
      "misbehaved |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (const std::string& name : order) {
    if (!rows.count(name)) continue;
    const Row& r = rows[name];
    const std::size_t crashes = r.crash_before + r.crash_db + r.crash_unload;
    char pct[32] = "";
    if (r.refused)
      std::snprintf(pct, sizeof pct, " (%.1f%%)",
                    100.0 * static_cast<double>(r.refused_oracle) /
                        static_cast<double>(r.refused));
    std::printf(
        "| %s | %zu | %zu: %zu / %zu / %zu (%zu) | %zu: %zu / %zu / %zu / %zu "
        "| %zu | %zu | %zu | %zu%s (%zu) | %zu / %zu |\n",
        name == "all" ? "**all**" : name.c_str(), r.n, crashes, r.crash_before,
        r.crash_db, r.crash_unload, r.hang, r.mis, r.mis_stderr, r.mis_stdout,
        r.mis_db, r.mis_left, r.loaded, r.loaded_no_db, r.refused,
        r.refused_oracle, pct, r.refused_as_run, r.trial, r.trial_failed);
  }

  // A sample of what failed, spread over the kinds of failure.
  std::map<std::string, std::vector<const Outcome*>> failing;
  for (const Outcome& o : outcomes) {
    if (!Failing(o)) continue;
    std::string kind = o.cls;
    if (o.cls == "crash")
      kind += o.crash == Phase::kBeforeReport ? " before the report"
              : o.crash == Phase::kDatabase   ? " in the database step"
                                              : " at unload";
    if (o.cls == "refused") kind = "refused although the oracle takes it";
    failing[kind].push_back(&o);
  }
  std::size_t listed = 0, total = 0;
  for (const auto& [kind, list] : failing) total += list.size();
  std::printf(
      "\n%zu failing mutants; each is kept, as given to kestrel, in %s/kept/ID "
      "(run it again: cd %s/kept/ID && %s).\n",
      total, work.c_str(), work.c_str(),
      opt.wine ? "wine ./kestrel.exe" : "./kestrel");
  std::printf(
      "Make one again: %s --seed %llu --base %s/base.dll --only ID%s %s\n",
      c.self.c_str(), static_cast<unsigned long long>(opt.seed), work.c_str(),
      opt.wine ? (" --wine --win-oracle " + ShellQuote(opt.win_oracle)).c_str()
               : "",
      ShellQuote(opt.kestrel).c_str());
  while (listed < std::min(opt.sample, total)) {
    bool any = false;
    for (auto& [kind, list] : failing) {
      if (list.empty() || listed >= opt.sample) continue;
      const Outcome& o = *list.front();
      list.erase(list.begin());
      std::printf("- #%zu %s [%s] %s%s: %s\n", o.mutant.id, kind.c_str(),
                  o.mutant.family.c_str(), o.mutant.change.c_str(),
                  o.trial ? "" : " (loaded at once, no trial)",
                  Summary(o).c_str());
      ++listed;
      any = true;
    }
    if (!any) break;
  }
  std::printf("\nAll results: %s/results.tsv\n", work.c_str());
  if (opt.trial_only) {
    const std::size_t failed = rows["all"].trial_failed;
    std::printf(
        "%zu mutants that went through the trial crashed, hung or "
        "misbehaved.\n",
        failed);
    return failed ? 1 : 0;
  }
  return total ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    // Reached by setup errors such as a missing oracle or an unhealthy first run, and by option
    // values that are not numbers, for which the std::sto functions throw.
    std::fprintf(stderr, "campaign: %s\n", e.what());
    return 2;
  }
}
