// Prints where the running executable lies, as the platform layer reads it,
// a line end, and its name.
#include <cstdio>
#include <string>

#include "platform/platform.h"

int main() {
  const std::string text =
      platform::ExecutablePath() + "\n" + platform::ExecutableName();
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0
                                                                         : 1;
}
