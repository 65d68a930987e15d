// Where the program's diagnostic lines go: to the sink, when one is set.
// The program sets none, so its lines go nowhere; tests set one to see
// them.
#include <utility>

#include "sender/USender.h"

namespace USender {
namespace {

LineSink& Sink() {
  static LineSink sink;
  return sink;
}

}  // namespace

void SetLineSink(LineSink sink) { Sink() = std::move(sink); }

void SendRaw(std::string_view line) {
  if (const LineSink& sink = Sink()) sink(line);
}

}  // namespace USender
