/*
 * Moves a test's observer into USender as the sink for composed lines.
 */
#include "tests/sent_lines.h"

#include <utility>

#include "sender/USender.h"

namespace testing_support {

void ObserveSentLines(std::function<void(std::string_view)> observer) {
  USender::SetLineSink(std::move(observer));
}

}  // namespace testing_support
