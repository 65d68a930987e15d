// The families of a PE DLL: DOS and PE headers, section table, imports,
// exports, base relocations and TLS. Guards where each field of this
// build's file lies and what is tried in it, in a 64-bit file (PE32+) and
// a 32-bit one (PE32), whose addresses and sizes in the optional header,
// import lookup tables and TLS directory are half as wide; calls
// families.h, mutations.h and bytes.h.
#include <algorithm>
#include <stdexcept>
#include <utility>

#include "bench/campaign/families.h"

namespace campaign {

Layout ParsePe(const Bytes& b) {
  if (b.size() < 0x40 || b[0] != 'M' || b[1] != 'Z')
    throw std::runtime_error("the healthy file is no PE file");
  Layout out;
  const std::size_t pe = Get(b, 0x3c, 4);
  Family dos{"dos-header", "DOS header and PE signature", {}};
  dos.fields.push_back(MakeField(0, 2, "e_magic", {0, 0x4d5a}, 20));
  dos.fields.push_back(
      MakeField(0x3c, 4, "e_lfanew", {0, pe + 8, pe - 8, 0x40, b.size()}, 40));
  for (std::size_t i = 2; i < 0x3c; i += 2)
    dos.fields.push_back(MakeField(i, 2, "dos+" + Hex(i)));
  dos.fields.push_back(MakeField(pe, 4, "PE signature", {0x4550, 0}, 20));
  out.families.push_back(std::move(dos));

  Family hdr{
      "pe-headers", "COFF and optional header fields, data directories", {}};
  const std::size_t coff = pe + 4, opt = coff + 20;
  const unsigned nsec = static_cast<unsigned>(Get(b, coff + 2, 2));
  const std::size_t optsize = Get(b, coff + 16, 2);
  // The width of an address in the file; the fields from the image base to
  // the heap's sizes have it, and the directories follow them.
  const bool plus = Get(b, opt, 2) == 0x20b;
  const unsigned wide = plus ? 8 : 4;
  const std::size_t dirs_at = plus ? 112 : 96;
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
        MakeField(coff + f.at, f.w, f.n, {0, 1, 0x14c, 0x8664, 0xaa64}, 3));
  struct OptField {
    std::size_t at;
    unsigned w;
    const char* n;
  };
  std::vector<OptField> opt_fields = {{0, 2, "Magic"},
                                      {2, 1, "MajorLinkerVersion"},
                                      {4, 4, "SizeOfCode"},
                                      {8, 4, "SizeOfInitializedData"},
                                      {12, 4, "SizeOfUninitializedData"},
                                      {16, 4, "AddressOfEntryPoint"},
                                      {20, 4, "BaseOfCode"}};
  if (!plus) opt_fields.push_back({24, 4, "BaseOfData"});
  const std::size_t base_at = plus ? 24 : 28;
  opt_fields.push_back({base_at, wide, "ImageBase"});
  for (const OptField& f :
       {OptField{32, 4, "SectionAlignment"}, OptField{36, 4, "FileAlignment"},
        OptField{40, 2, "MajorOperatingSystemVersion"},
        OptField{48, 2, "MajorSubsystemVersion"},
        OptField{52, 4, "Win32VersionValue"}, OptField{56, 4, "SizeOfImage"},
        OptField{60, 4, "SizeOfHeaders"}, OptField{64, 4, "CheckSum"},
        OptField{68, 2, "Subsystem"}, OptField{70, 2, "DllCharacteristics"}})
    opt_fields.push_back(f);
  const char* sizes[] = {"SizeOfStackReserve", "SizeOfStackCommit",
                         "SizeOfHeapReserve", "SizeOfHeapCommit"};
  for (std::size_t i = 0; i < 4; ++i)
    opt_fields.push_back({72 + wide * i, wide, sizes[i]});
  opt_fields.push_back({dirs_at - 8, 4, "LoaderFlags"});
  opt_fields.push_back({dirs_at - 4, 4, "NumberOfRvaAndSizes"});
  for (const auto& f : opt_fields)
    hdr.fields.push_back(
        MakeField(opt + f.at, f.w, f.n,
                  {0, 1, 0x200, 0x1000, 0x10000, 0x10b, 0x20b, 16, 5}, 3));
  const unsigned ndirs = static_cast<unsigned>(Get(b, opt + dirs_at - 4, 4));
  struct Dir {
    std::uint32_t rva, size;
  };
  std::vector<Dir> dirs(16, Dir{0, 0});
  for (unsigned i = 0; i < std::min(ndirs, 16u); ++i) {
    const std::size_t at = opt + dirs_at + std::size_t{8} * i;
    dirs[i] = {static_cast<std::uint32_t>(Get(b, at, 4)),
               static_cast<std::uint32_t>(Get(b, at + 4, 4))};
    if (!dirs[i].rva && !dirs[i].size) continue;
    hdr.fields.push_back(
        MakeField(at, 4, "DataDirectory[" + std::to_string(i) + "].rva",
                  {dirs[i].rva + 0x1000u, dirs[i].rva + 4u, 0}, 4));
    hdr.fields.push_back(
        MakeField(at + 4, 4, "DataDirectory[" + std::to_string(i) + "].size",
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
    Sec s{static_cast<std::uint32_t>(Get(b, at + 12, 4)),
          static_cast<std::uint32_t>(Get(b, at + 8, 4)),
          static_cast<std::uint32_t>(Get(b, at + 20, 4)),
          static_cast<std::uint32_t>(Get(b, at + 16, 4))};
    secs.push_back(s);
    out.marks.push_back(s.raw);
    out.marks.push_back(s.raw + s.rawsize);
    const std::string n = "section[" + std::to_string(i) + "].";
    for (std::size_t k = 0; k < 8; ++k)
      sect.fields.push_back(
          MakeField(at + k, 1, n + "Name[" + std::to_string(k) + "]"));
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
          MakeField(at + f.at, f.w, n + f.n,
                    {0, 0x1000, 0x200, s.raw + 0x200u, s.va + 0x1000u,
                     0x60000020, 0xc0000040, 0x40000040},
                    6));
  }
  out.families.push_back(std::move(sect));
  const auto off_of = [&](std::uint64_t rva) -> std::size_t {
    for (const Sec& s : secs)
      if (rva >= s.va && rva < s.va + std::max(s.vsize, s.rawsize) &&
          rva - s.va < s.rawsize)
        return static_cast<std::size_t>(rva - s.va + s.raw);
    return 0;
  };
  const auto cstr = [&](std::size_t off) {
    std::string s;
    while (off && off < b.size() && b[off]) s += static_cast<char>(b[off++]);
    return s;
  };
  const auto name_bytes = [&](Family& f, std::size_t off,
                              const std::string& label, int w) {
    const std::string s = cstr(off);
    const std::string prefix = label + "(" + s + ")[";
    for (std::size_t k = 0; k <= s.size(); ++k)
      f.fields.push_back(MakeField(off + k, 1, prefix + std::to_string(k) + "]",
                                   {'a', 'z', 0, '.'}, w));
  };

  Family imp{"imports", "import descriptors, lookup tables, names", {}};
  if (std::size_t d = off_of(dirs[1].rva)) {
    for (unsigned k = 0; d + 20 <= b.size() && Get(b, d + 12, 4);
         ++k, d += 20) {
      const std::string n = "import[" + std::to_string(k) + "].";
      const char* dn[] = {"OriginalFirstThunk", "TimeDateStamp",
                          "ForwarderChain", "Name", "FirstThunk"};
      for (std::size_t i = 0; i < 5; ++i)
        imp.fields.push_back(
            MakeField(d + 4 * i, 4, n + dn[i], {0, 0xffffffffu}, 20));
      name_bytes(imp, off_of(Get(b, d + 12, 4)), n + "dll", 3);
      // A lookup entry is an address wide; its top bit marks an ordinal.
      const std::uint64_t by_ordinal = std::uint64_t{1} << (8 * wide - 1);
      for (const auto& [col, label] :
           {std::pair{0u, "ilt"}, std::pair{16u, "iat"}}) {
        std::size_t t = off_of(Get(b, d + col, 4));
        for (unsigned j = 0; t && t + wide <= b.size(); ++j, t += wide) {
          const std::uint64_t e = Get(b, t, wide);
          imp.fields.push_back(
              MakeField(t, wide, n + label + "[" + std::to_string(j) + "]",
                        {0, by_ordinal | 1, e + 2}, 2));
          if (!e) break;
          if (col == 0 && !(e & by_ordinal)) {
            const std::size_t hn = off_of(e);
            if (hn) {
              imp.fields.push_back(MakeField(
                  hn, 2, n + "hint[" + std::to_string(j) + "]", {}, 1));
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
      exp.fields.push_back(
          MakeField(e + 4 * i, 4, std::string("export.") + en[i],
                    {0, 1, 0xffffffffu, dirs[0].rva + 0u}, 40));
    const std::uint32_t nfun = static_cast<std::uint32_t>(Get(b, e + 20, 4));
    const std::uint32_t nnames = static_cast<std::uint32_t>(Get(b, e + 24, 4));
    const std::size_t funs = off_of(Get(b, e + 28, 4)),
                      names = off_of(Get(b, e + 32, 4)),
                      ords = off_of(Get(b, e + 36, 4));
    for (std::size_t i = 0; funs && i < nfun; ++i)
      exp.fields.push_back(MakeField(
          funs + 4 * i, 4, "export.function[" + std::to_string(i) + "]",
          {0, dirs[0].rva + 8u, 0x7fffffffu}, 1));
    for (std::size_t i = 0; names && ords && i < nnames; ++i) {
      const std::size_t s = off_of(Get(b, names + 4 * i, 4));
      const std::string nm = cstr(s);
      const int w = IsEntryPoint(nm) ? 30 : 1;
      exp.fields.push_back(MakeField(
          names + 4 * i, 4,
          "export.name[" + std::to_string(i) + "](" + nm + ")", {0, 1}, w));
      exp.fields.push_back(
          MakeField(ords + 2 * i, 2,
                    "export.ordinal[" + std::to_string(i) + "](" + nm + ")",
                    {0, nfun, 0xffff}, w));
      if (w > 1) {
        name_bytes(exp, s, "export.name", 2);
        const std::uint64_t ord = Get(b, ords + 2 * i, 2);
        if (ord < nfun)
          exp.fields.push_back(
              MakeField(funs + 4 * ord, 4, "export.function(" + nm + ")",
                        {0, dirs[0].rva + 8u, 0x7fffffffu}, 30));
      }
    }
  }
  out.families.push_back(std::move(exp));

  Family rel{"base-relocations", "base relocation blocks and entries", {}};
  if (std::size_t r = off_of(dirs[5].rva)) {
    const std::size_t end = r + dirs[5].size;
    for (unsigned k = 0; r + 8 <= end && r + 8 <= b.size(); ++k) {
      const std::uint32_t size = static_cast<std::uint32_t>(Get(b, r + 4, 4));
      const std::string n = "reloc_block[" + std::to_string(k) + "].";
      rel.fields.push_back(
          MakeField(r, 4, n + "PageRVA", {0, 0xfffff000u}, 30));
      rel.fields.push_back(
          MakeField(r + 4, 4, n + "BlockSize", {0, 8, 9, size + 2u}, 30));
      for (std::size_t e = r + 8; e + 2 <= r + size; e += 2)
        rel.fields.push_back(MakeField(
            e, 2, n + "entry[" + std::to_string((e - r - 8) / 2) + "]",
            {0, 0xa000, 0x3000, 0xaffe, 0x5000}, 1));
      if (size < 8) break;
      r += size;
    }
  }
  out.families.push_back(std::move(rel));

  Family tls{"tls", "TLS directory and callbacks", {}};
  for (std::size_t i = 0; i < 2; ++i)
    tls.fields.push_back(
        MakeField(opt + dirs_at + std::size_t{8} * 9 + 4 * i, 4,
                  i ? "DataDirectory[9].size" : "DataDirectory[9].rva",
                  {0, 8, 0x28}, 10));
  if (const std::size_t t = off_of(dirs[9].rva)) {
    const char* tn[] = {"StartAddressOfRawData", "EndAddressOfRawData",
                        "AddressOfIndex", "AddressOfCallBacks"};
    // Its four addresses are as wide as the file's; two 32-bit fields follow.
    const std::uint64_t image_base = Get(b, opt + base_at, wide);
    for (std::size_t i = 0; i < 4; ++i)
      tls.fields.push_back(
          MakeField(t + wide * i, wide, std::string("tls.") + tn[i],
                    {0, image_base, Get(b, t + wide * i, wide) + 0x1000}, 10));
    tls.fields.push_back(MakeField(t + std::size_t{4} * wide, 4,
                                   "tls.SizeOfZeroFill", {0, 0x100000}, 10));
    tls.fields.push_back(MakeField(t + std::size_t{4} * wide + 4, 4,
                                   "tls.Characteristics", {0, 0x00300000}, 5));
    std::size_t cb =
        off_of(Get(b, t + std::size_t{3} * wide, wide) - image_base);
    for (unsigned j = 0; cb && cb + wide <= b.size(); ++j, cb += wide) {
      const std::uint64_t v = Get(b, cb, wide);
      tls.fields.push_back(MakeField(cb, wide,
                                     "tls.callback[" + std::to_string(j) + "]",
                                     {0, v + 1, image_base, v + 0x1000}, 10));
      if (!v) break;
    }
  }
  out.families.push_back(std::move(tls));
  std::sort(out.marks.begin(), out.marks.end());
  return out;
}

}  // namespace campaign
