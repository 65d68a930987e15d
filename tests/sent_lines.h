// The diagnostic lines that the code under test sends, which the program
// itself delivers nowhere.
#pragma once

#include <functional>
#include <string_view>

namespace testing_support {

// Lets a test see every composed line; null stops it.
void ObserveSentLines(std::function<void(std::string_view)> observer);

}  // namespace testing_support
