// One owner for every file descriptor, handle and library the system hands
// out, so that none is leaked or closed twice. A traits type gives the value
// that means "none" and the call that frees one.
#pragma once

#include <cstdint>
#include <utility>

namespace platform {

// Owns one `Traits::Native` and gives it back with `Traits::Free` when its
// owner goes. `Traits` provides `Native`, `static Native Invalid()` and
// `static bool Free(Native)`, which reports whether the system took it back.
template <typename Traits>
class Scoped {
 public:
  using Native = typename Traits::Native;

  // Holds nothing.
  Scoped() = default;
  // Takes ownership of `native`.
  explicit Scoped(Native native) : native_(native) {}
  // Takes what `other` holds; `other` then holds nothing.
  Scoped(Scoped&& other) noexcept : native_(other.release()) {}
  // Frees what it holds, then takes what `other` holds.
  Scoped& operator=(Scoped&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;
  // Frees what it holds.
  ~Scoped() { reset(); }

  // Whether it holds something.
  bool valid() const { return native_ != Traits::Invalid(); }
  // What it holds, still owned by it.
  Native get() const { return native_; }

  // Gives up what it holds without freeing it, and returns it.
  Native release() { return std::exchange(native_, Traits::Invalid()); }
  // Frees what it holds now and holds `native` from here on.
  void reset(Native native = Traits::Invalid()) {
    const Native old = std::exchange(native_, native);
    if (old != Traits::Invalid()) Traits::Free(old);
  }
  // Frees what it holds now; false only when the system reports that it
  // could not (a failed close can mean that written data never reached the
  // file).
  bool Close() {
    const Native old = release();
    return old == Traits::Invalid() || Traits::Free(old);
  }

 private:
  Native native_ = Traits::Invalid();
};

// An open file or directory: a file descriptor on POSIX, a handle on
// Windows, kept as a number as wide as either.
struct FileTraits {
  using Native = std::intptr_t;
  static constexpr Native Invalid() { return -1; }
  static bool Free(Native native);  // per system
};
// An open file or directory, closed when its owner goes.
using File = Scoped<FileTraits>;

// A loaded library.
struct LibraryTraits {
  using Native = void*;
  static constexpr Native Invalid() { return nullptr; }
  static bool Free(Native native);  // per system
};

}  // namespace platform
