// The families of an ELF shared object: header, program headers, dynamic
// section, symbols, hash and version tables, relocations, init and fini.
// Guards where each field of this build's file lies and what is tried in
// it; calls families.h, mutations.h and bytes.h.
#include <elf.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <tuple>

#include "bench/campaign/families.h"

namespace campaign {

Layout ParseElf(const Bytes& b) {
  if (b.size() < sizeof(Elf64_Ehdr) ||
      std::memcmp(b.data(), ELFMAG, SELFMAG) != 0)
    throw std::runtime_error("the healthy file is no ELF file");
  Elf64_Ehdr eh;
  std::memcpy(&eh, b.data(), sizeof eh);
  Layout out;

  Family ehdr{"elf-header", "ELF header fields", {}};
  for (unsigned i = 0; i < EI_NIDENT; ++i)
    ehdr.fields.push_back(MakeField(i, 1, "e_ident[" + std::to_string(i) + "]",
                                    {0, 1, 2, 3, 0x7f}, i < 8 ? 2 : 1));
  const auto eh_field = [&](std::size_t at, unsigned w, const char* name,
                            std::vector<std::uint64_t> choices = {}) {
    ehdr.fields.push_back(MakeField(at, w, name, std::move(choices), 3));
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
  eh_field(offsetof(Elf64_Ehdr, e_phnum), 2, "e_phnum",
           {0, 1, 0xffff, eh.e_phnum + 1u, eh.e_phnum - 1u});
  eh_field(offsetof(Elf64_Ehdr, e_shentsize), 2, "e_shentsize");
  eh_field(offsetof(Elf64_Ehdr, e_shnum), 2, "e_shnum");
  eh_field(offsetof(Elf64_Ehdr, e_shstrndx), 2, "e_shstrndx");
  out.families.push_back(std::move(ehdr));

  Family phdr{"program-headers", "program headers", {}};
  std::uint64_t dyn_off = 0, dyn_size = 0;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    const std::size_t at = eh.e_phoff + std::size_t{i} * eh.e_phentsize;
    Elf64_Phdr ph;
    std::memcpy(&ph, b.data() + at, sizeof ph);
    const std::string n = "phdr[" + std::to_string(i) + "].";
    phdr.fields.push_back(MakeField(
        at + offsetof(Elf64_Phdr, p_type), 4, n + "p_type",
        {PT_NULL, PT_LOAD, PT_DYNAMIC, PT_INTERP, PT_NOTE, PT_TLS, PT_GNU_RELRO,
         PT_GNU_STACK, PT_GNU_EH_FRAME, 0x6474e553, 0x70000001}));
    phdr.fields.push_back(MakeField(at + offsetof(Elf64_Phdr, p_flags), 4,
                                    n + "p_flags",
                                    {0, PF_R, PF_R | PF_W, PF_R | PF_X, 7}));
    phdr.fields.push_back(
        MakeField(at + offsetof(Elf64_Phdr, p_offset), 8, n + "p_offset",
                  {ph.p_offset + 0x6000, ph.p_offset + 0x1000, 0}));
    phdr.fields.push_back(
        MakeField(at + offsetof(Elf64_Phdr, p_vaddr), 8, n + "p_vaddr"));
    phdr.fields.push_back(
        MakeField(at + offsetof(Elf64_Phdr, p_paddr), 8, n + "p_paddr"));
    phdr.fields.push_back(MakeField(at + offsetof(Elf64_Phdr, p_filesz), 8,
                                    n + "p_filesz", {ph.p_memsz + 0x1000, 0}));
    phdr.fields.push_back(MakeField(at + offsetof(Elf64_Phdr, p_memsz), 8,
                                    n + "p_memsz",
                                    {ph.p_filesz, 0, ph.p_memsz + 0x100000}));
    phdr.fields.push_back(MakeField(at + offsetof(Elf64_Phdr, p_align), 8,
                                    n + "p_align",
                                    {0, 1, 0x1000, 0x200000, 3}));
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
  if (eh.e_shoff && eh.e_shnum) {
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
      Sec s;
      std::memcpy(&s.h, b.data() + eh.e_shoff + std::size_t{i} * eh.e_shentsize,
                  sizeof s.h);
      secs.push_back(s);
    }
    const Elf64_Shdr& strs = secs.at(eh.e_shstrndx).h;
    for (Sec& s : secs)
      s.name = reinterpret_cast<const char*>(b.data() + strs.sh_offset +
                                             s.h.sh_name);
    for (const Sec& s : secs)
      if (s.h.sh_type != SHT_NOBITS && s.h.sh_type != SHT_NULL) {
        out.marks.push_back(s.h.sh_offset);
        out.marks.push_back(s.h.sh_offset + s.h.sh_size);
      }
  }
  const auto find = [&](std::uint32_t type) -> const Elf64_Shdr* {
    for (const Sec& s : secs)
      if (s.h.sh_type == type) return &s.h;
    return nullptr;
  };
  // Virtual address to file offset, through the loadable segments.
  const auto file_offset = [&](std::uint64_t vaddr) -> std::uint64_t {
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
      Elf64_Phdr ph;
      std::memcpy(&ph, b.data() + eh.e_phoff + std::size_t{i} * eh.e_phentsize,
                  sizeof ph);
      if (ph.p_type == PT_LOAD && vaddr >= ph.p_vaddr &&
          vaddr < ph.p_vaddr + ph.p_filesz)
        return vaddr - ph.p_vaddr + ph.p_offset;
    }
    return ~std::uint64_t{0};
  };

  // Dynamic section: tags and values.
  Family dyn{"dynamic", "dynamic section entries (tags and values)", {}};
  Family initfini{"init-fini", "init and fini arrays, and what fills them", {}};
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
  for (std::uint64_t at = dyn_off; at + 16 <= dyn_off + dyn_size; at += 16) {
    const std::uint64_t tag = Get(b, at, 8), val = Get(b, at + 8, 8);
    const std::string n =
        "dynamic[" + std::to_string((at - dyn_off) / 16) + "]";
    const std::string tname = Hex(tag);
    const std::string tag_label =
        std::string(n).append(".d_tag(").append(tname).append(")");
    const std::string val_label =
        std::string(n).append(".d_val(tag ").append(tname).append(")");
    dyn.fields.push_back(MakeField(at, 8, tag_label, tags, 2));
    dyn.fields.push_back(
        MakeField(at + 8, 8, val_label, {val + 0x6000, val + 1, b.size()}, 2));
    if (tag == DT_INIT_ARRAY) init_array = val;
    if (tag == DT_INIT_ARRAYSZ) init_size = val;
    if (tag == DT_FINI_ARRAY) fini_array = val;
    if (tag == DT_FINI_ARRAYSZ) fini_size = val;
    if (tag == DT_INIT || tag == DT_FINI || tag == DT_INIT_ARRAY ||
        tag == DT_INIT_ARRAYSZ || tag == DT_FINI_ARRAY ||
        tag == DT_FINI_ARRAYSZ)
      initfini.fields.push_back(MakeField(
          at + 8, 8, val_label, {val + 8, val - 8, val + 0x10, 0}, 3));
    if (tag == DT_NULL) break;
  }
  out.families.push_back(std::move(dyn));

  // Symbols, weighted towards the entry points the program looks up.
  Family syms{"dynsym", "dynamic symbol entries", {}};
  const Elf64_Shdr* dynsym = find(SHT_DYNSYM);
  std::size_t nsyms = 0;
  if (dynsym) {
    const Elf64_Shdr& strtab = secs.at(dynsym->sh_link).h;
    nsyms = dynsym->sh_size / sizeof(Elf64_Sym);
    for (std::size_t i = 0; i < nsyms; ++i) {
      const std::size_t at = dynsym->sh_offset + i * sizeof(Elf64_Sym);
      Elf64_Sym s;
      std::memcpy(&s, b.data() + at, sizeof s);
      const std::string name = reinterpret_cast<const char*>(
          b.data() + strtab.sh_offset + s.st_name);
      const int w = IsEntryPoint(name) ? 40 : 1;
      const std::string n = "dynsym[" + std::to_string(i) + "](" + name + ").";
      syms.fields.push_back(MakeField(at + offsetof(Elf64_Sym, st_name), 4,
                                      n + "st_name", {}, w));
      syms.fields.push_back(
          MakeField(at + offsetof(Elf64_Sym, st_info), 1, n + "st_info",
                    {0x12, 0x16, 0x11, 0x22, 0x10, 0x1a, 0}, w));
      syms.fields.push_back(MakeField(at + offsetof(Elf64_Sym, st_other), 1,
                                      n + "st_other", {1, 2, 3}, w));
      syms.fields.push_back(
          MakeField(at + offsetof(Elf64_Sym, st_shndx), 2, n + "st_shndx",
                    {SHN_UNDEF, SHN_ABS, SHN_COMMON, 0xff00, 13}, w));
      syms.fields.push_back(
          MakeField(at + offsetof(Elf64_Sym, st_value), 8, n + "st_value",
                    {s.st_value + 0x200000, 0x15b000, s.st_value + 1}, 2 * w));
      syms.fields.push_back(MakeField(at + offsetof(Elf64_Sym, st_size), 8,
                                      n + "st_size", {}, w));
    }
  }
  out.families.push_back(std::move(syms));

  // Hash tables, word by word, headers weighted up.
  Family hash{"hash", "GNU and SysV hash tables", {}};
  if (const Elf64_Shdr* gh = find(SHT_GNU_HASH)) {
    const std::size_t at = gh->sh_offset;
    const std::uint32_t nbuckets = static_cast<std::uint32_t>(Get(b, at, 4));
    const std::uint32_t bloom = static_cast<std::uint32_t>(Get(b, at + 8, 4));
    const char* hn[] = {"nbuckets", "symoffset", "bloom_size", "bloom_shift"};
    for (std::size_t i = 0; i < 4; ++i)
      hash.fields.push_back(MakeField(at + 4 * i, 4,
                                      std::string("gnu_hash.") + hn[i],
                                      {0, 1, 0x80000000u, 64}, 200));
    std::size_t p = at + 16;
    for (std::uint32_t i = 0; i < bloom; ++i, p += 8)
      hash.fields.push_back(
          MakeField(p, 8, "gnu_hash.bloom[" + std::to_string(i) + "]", {}, 2));
    for (std::uint32_t i = 0; i < nbuckets; ++i, p += 4)
      hash.fields.push_back(
          MakeField(p, 4, "gnu_hash.bucket[" + std::to_string(i) + "]",
                    {0, static_cast<std::uint64_t>(nsyms), 0xffffffffu}, 2));
    for (std::size_t i = 0; p + 4 <= gh->sh_offset + gh->sh_size; ++i, p += 4)
      hash.fields.push_back(
          MakeField(p, 4, "gnu_hash.chain[" + std::to_string(i) + "]", {}, 1));
  }
  if (const Elf64_Shdr* sh = find(SHT_HASH)) {
    for (std::size_t p = sh->sh_offset; p + 4 <= sh->sh_offset + sh->sh_size;
         p += 4)
      hash.fields.push_back(MakeField(
          p, 4, "hash.word[" + std::to_string((p - sh->sh_offset) / 4) + "]",
          {0, 0xffffffffu}, p - sh->sh_offset < 8 ? 200 : 1));
  }
  out.families.push_back(std::move(hash));

  // Version tables.
  Family ver{"versions", "symbol version tables", {}};
  if (const Elf64_Shdr* vs = find(SHT_GNU_versym))
    for (std::size_t i = 0; i * 2 < vs->sh_size; ++i)
      ver.fields.push_back(MakeField(vs->sh_offset + 2 * i, 2,
                                     "versym[" + std::to_string(i) + "]",
                                     {0, 1, 2, 3, 4, 0x8002, 0x7fff, 40}, 1));
  if (const Elf64_Shdr* vn = find(SHT_GNU_verneed)) {
    std::size_t p = vn->sh_offset;
    for (unsigned k = 0; k < vn->sh_info; ++k) {
      Elf64_Verneed v;
      std::memcpy(&v, b.data() + p, sizeof v);
      const std::string n = "verneed[" + std::to_string(k) + "].";
      ver.fields.push_back(MakeField(p + offsetof(Elf64_Verneed, vn_version), 2,
                                     n + "vn_version", {0, 2}, 40));
      ver.fields.push_back(MakeField(p + offsetof(Elf64_Verneed, vn_cnt), 2,
                                     n + "vn_cnt", {0, 100}, 40));
      ver.fields.push_back(MakeField(p + offsetof(Elf64_Verneed, vn_file), 4,
                                     n + "vn_file", {}, 40));
      ver.fields.push_back(MakeField(p + offsetof(Elf64_Verneed, vn_aux), 4,
                                     n + "vn_aux", {0}, 40));
      ver.fields.push_back(MakeField(p + offsetof(Elf64_Verneed, vn_next), 4,
                                     n + "vn_next", {0, 8}, 40));
      std::size_t a = p + v.vn_aux;
      for (unsigned j = 0; j < v.vn_cnt; ++j) {
        Elf64_Vernaux x;
        std::memcpy(&x, b.data() + a, sizeof x);
        const std::string m = n + "aux[" + std::to_string(j) + "].";
        ver.fields.push_back(MakeField(a + offsetof(Elf64_Vernaux, vna_hash), 4,
                                       m + "vna_hash", {}, 40));
        ver.fields.push_back(MakeField(a + offsetof(Elf64_Vernaux, vna_flags),
                                       2, m + "vna_flags", {1, 2}, 40));
        ver.fields.push_back(MakeField(a + offsetof(Elf64_Vernaux, vna_other),
                                       2, m + "vna_other", {0, 1, 99}, 40));
        ver.fields.push_back(MakeField(a + offsetof(Elf64_Vernaux, vna_name), 4,
                                       m + "vna_name", {}, 40));
        ver.fields.push_back(MakeField(a + offsetof(Elf64_Vernaux, vna_next), 4,
                                       m + "vna_next", {0}, 40));
        a += x.vna_next;
      }
      p += v.vn_next;
    }
  }
  if (const Elf64_Shdr* vd = find(SHT_GNU_verdef))
    for (std::size_t p = vd->sh_offset; p + 2 <= vd->sh_offset + vd->sh_size;
         p += 2)
      ver.fields.push_back(MakeField(
          p, 2, "verdef.half[" + std::to_string((p - vd->sh_offset) / 2) + "]",
          {}, 20));
  out.families.push_back(std::move(ver));

  // Relocations: offsets, types, symbols, addends.
  Family rel{
      "relocations", "relocations (offsets, types, symbols, addends)", {}};
  const auto in_array = [](std::uint64_t off, std::uint64_t start,
                           std::uint64_t size) {
    return start && off >= start && off < start + size;
  };
  for (const Sec& s : secs) {
    if (s.h.sh_type != SHT_RELA) continue;
    for (std::size_t i = 0; i * sizeof(Elf64_Rela) < s.h.sh_size; ++i) {
      const std::size_t at = s.h.sh_offset + i * sizeof(Elf64_Rela);
      Elf64_Rela r;
      std::memcpy(&r, b.data() + at, sizeof r);
      const std::string n = s.name + "[" + std::to_string(i) + "].";
      const bool arrays = in_array(r.r_offset, init_array, init_size) ||
                          in_array(r.r_offset, fini_array, fini_size);
      std::vector<Field> fs = {
          MakeField(at, 8, n + "r_offset",
                    {r.r_offset + 8, r.r_offset + 0x6000, 0x15b000, 0,
                     r.r_offset + 0x100000}),
          MakeField(at + 8, 4, n + "type",
                    {R_X86_64_NONE, R_X86_64_64, R_X86_64_GLOB_DAT,
                     R_X86_64_JUMP_SLOT, R_X86_64_RELATIVE, R_X86_64_COPY,
                     R_X86_64_DTPMOD64, R_X86_64_TPOFF64, R_X86_64_IRELATIVE,
                     R_X86_64_PC32, 37, 200}),
          MakeField(at + 12, 4, n + "sym",
                    {0, 1, static_cast<std::uint64_t>(nsyms),
                     static_cast<std::uint64_t>(nsyms - 1)}),
          MakeField(at + 16, 8, n + "r_addend", {0, 0x2ae20, 0x15b000})};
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
    if (off == ~std::uint64_t{0}) continue;
    for (std::uint64_t i = 0; i * 8 < size; ++i)
      initfini.fields.push_back(MakeField(
          off + 8 * i, 8, std::string(n) + "[" + std::to_string(i) + "]",
          {0, 1, 0x2ae20, 0xffffffffffffffffu}, 8));
  }
  out.families.push_back(std::move(initfini));
  std::sort(out.marks.begin(), out.marks.end());
  return out;
}

}  // namespace campaign
