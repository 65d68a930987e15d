// Diagnostics: one-line notes ("[.]") and value lines ("[=]") about the
// program's own life cycle. Lines are composed here and handed to SendRaw,
// which delivers them nowhere unless a sink is set. It may call platform/
// (the socket layer) and nothing else.
#pragma once

#include <functional>
#include <string_view>

#include "platform/platform.h"
#include "runtime/runtime.h"

namespace USender {

// Sends "[.]" + text + CR LF.
void SendNote(std::string_view text);
// Sends "[=]" + text + CR LF; the caller composes text as name=value.
void SendValue(std::string_view text);
// Hands one composed line to the sink; without one, does nothing with it.
void SendRaw(std::string_view line);

// Where SendRaw hands each line; null, as in the program, for nowhere.
using LineSink = std::function<void(std::string_view line)>;
// Makes `sink` the one SendRaw hands lines to.
void SetLineSink(LineSink sink);

// Start brings the system's socket layer up, once until Stop takes it down
// again.
void Start();
void Stop();
// The sender's module: Start and Stop.
runtime::Module Module();

}  // namespace USender
