// A library that someone else could put in the place of the engine:
// loading it runs its constructor, which adds a mark (one byte) to the file
// that KESTREL_PLANTED_MARK names.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

__attribute__((constructor)) void LeaveMark() {
  const char* mark = std::getenv("KESTREL_PLANTED_MARK");
  if (mark == nullptr) return;
  const int fd = ::open(mark, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written = ::write(fd, "+", 1);
  ::close(fd);
}

}  // namespace
