// What the Linux files of the platform layer share; nothing else includes
// it.
#pragma once

#include <link.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace platform {

// Writes the pieces in as few calls as the system allows, and without
// allocating: the reports of a run that ran out of memory still go out.
bool WriteAllTo(int fd, std::span<const Bytes> pieces);
bool WriteAllTo(int fd, std::string_view bytes);

// A failed call's status, with the errno it left: read first, before
// anything else (an allocation for the path) can change it.
Status Failure(Status::Kind kind, const char* call, std::string_view path);
// The same, kNotFound for ENOENT and kFailed otherwise.
Status Failure(const char* call, std::string_view path);

// A timespec in nanoseconds.
std::int64_t Nanoseconds(const timespec& time);

// The file descriptor that `file` holds.
inline int Fd(const File& file) { return static_cast<int>(file.get()); }

// The name under /proc by which an open file can be reached, made without
// allocating.
class ByDescriptor {
 public:
  explicit ByDescriptor(const File& file) {
    std::snprintf(path_, sizeof path_, "/proc/self/fd/%d", Fd(file));
  }
  const char* c_str() const { return path_; }

 private:
  char path_[32];
};

// The directory to hand to the system: "" stands for the current one.
const char* DirectoryName(const std::string& dir);

// `dir` opened as a directory (O_DIRECTORY); invalid when it cannot be.
File OpenDirectory(const std::string& dir);

// Whether `a` and `b` are of the same file: device and inode.
bool SameFile(const struct stat& a, const struct stat& b);

// The program headers of the ELF file open as `file`; nullopt when they
// cannot be read, or are not of this system's size.
std::optional<std::vector<ElfW(Phdr)>> ReadProgramHeaders(const File& file);

}  // namespace platform
