// The tests' helpers that ask Windows itself.
#include <windows.h>

#include "tests/support.h"

namespace testing_support {

bool LibraryIsLoaded(const std::string& path) {
  return ::GetModuleHandleA(path.c_str()) != nullptr;
}

}  // namespace testing_support
