#include "tests/sent_lines.h"

#include <utility>

#include "sender/USender.h"

namespace testing_support {
namespace {

std::function<void(std::string_view)>& Observer() {
  static std::function<void(std::string_view)> observer;
  return observer;
}

}  // namespace

void ObserveSentLines(std::function<void(std::string_view)> observer) {
  Observer() = std::move(observer);
}

}  // namespace testing_support

namespace USender {

void SendRaw(std::string_view line) {
  if (testing_support::Observer()) testing_support::Observer()(line);
}

}  // namespace USender
