// What the dynamic loader takes on trust in an ELF shared object. The
// loader maps the file and follows the addresses in its tables without
// checking them, so a file cut short or damaged kills the process (SIGBUS,
// SIGSEGV, an endless walk) instead of failing to load. Only Linux builds
// this file.
#pragma once

namespace platform {

enum class ElfFault {
  kNone,              // nothing the loader would trip over
  kUnreadable,        // the file could not be read
  kCutShort,          // the header or a loadable segment reaches past its end
  kNotForThisSystem,  // not a shared object of this machine, class, byte order
  kProgramHeaders,    // no loadable segment, or segments the loader misplaces
  kDynamicSection,    // no dynamic section inside what is loaded, or no end
  kDynamicTables,     // a table, string or address it names is not loaded
};

// Checks the ELF shared object open as `fd`, as the file is at this
// moment. Reads only through pread: a file cut short under a mapping would
// raise SIGBUS in the checker itself.
ElfFault CheckElfImage(int fd) noexcept;

}  // namespace platform
