// What the Windows loader takes on trust in a DLL. It maps the file and
// follows the addresses in its headers and tables (exports, imports,
// relocations, TLS callbacks) without checking all of them, so a file cut
// short or damaged can fault inside the loader, or hang the process,
// instead of failing to load. Pure code over a reader, so that it is
// tested on every system; only Windows runs it before loading.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace platform {

enum class PeFault {
  kNone,              // nothing the loader would trip over
  kUnreadable,        // the file could not be read
  kCutShort,          // the headers or a section's data reach past its end
  kNotForThisSystem,  // not a DLL of this machine and pointer width
  kHeaders,           // sizes, alignments or entry point the loader misuses
  kSections,     // a section outside the image, out of order, or overlapping
  kDirectories,  // a table the loader reads is not inside the image's data
  kTables,       // a name, array or address a table gives is not either
};

// The machine of the DLLs that this build loads.
#if defined(__x86_64__)
inline constexpr std::uint16_t kPeMachine = 0x8664;
#elif defined(__aarch64__)
inline constexpr std::uint16_t kPeMachine = 0xaa64;
#elif defined(__i386__)
inline constexpr std::uint16_t kPeMachine = 0x014c;
#else
// cppcheck walks this branch too, defining no machine.
// cppcheck-suppress preprocessorErrorDirective
#error "the PE check does not know this machine"
#endif

// The data directories the loader reads, by their slot in the optional
// header.
enum PeDirectory {
  kPeExport = 0,
  kPeImport = 1,
  kPeResource = 2,
  kPeException = 3,
  kPeRelocations = 5,
  kPeTls = 9,
  kPeLoadConfig = 10,
  kPeBoundImport = 11,
  kPeImportAddresses = 12,
  kPeDelayImport = 13,
  kPeRuntimeHeader = 14,
  kPeDirectorySlots = 16,  // the loader reads no more
};

// Fills `out` from the file at `offset`; false when it cannot. The checker
// never asks for bytes past the size it was given.
using PeReader =
    std::function<bool(std::uint64_t offset, std::span<std::uint8_t> out)>;

// Checks the DLL of `size` bytes that `read` reads, as it is at this moment.
// Reads only what it needs, in small pieces; every walk is bounded by the
// file's own sizes.
PeFault CheckPeImage(std::uint64_t size, const PeReader& read) noexcept;

}  // namespace platform
