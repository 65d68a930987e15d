#include "sender/USender.h"

#include <string>

#include "platform/platform.h"

namespace USender {
namespace {

runtime::StepGate gate;

void Send(std::string_view prefix, std::string_view text) {
  std::string line;
  // The extra 2 is for CR LF.
  line.reserve(prefix.size() + text.size() + 2);
  line.append(prefix).append(text).append("\r\n");
  SendRaw(line);
}

}  // namespace

void SendNote(std::string_view text) { Send("[.]", text); }

void SendValue(std::string_view text) { Send("[=]", text); }

void Start() {
  if (gate.Enter()) platform::StartSockets();
}

void Stop() {
  if (gate.Leave()) platform::StopSockets();
}

runtime::Module Module() { return {Start, Stop}; }

}  // namespace USender
