// Diagnostics: one-line notes ("[.]") and value lines ("[=]") about the
// program's own life cycle. Lines are composed and handed to SendRaw,
// which delivers them nowhere unless a sink is set.
#pragma once

#include <functional>
#include <string_view>

#include "platform/platform.h"

namespace USender {

// "[.]" + text + CR LF.
void SendNote(std::string_view text);
// "[=]" + text + CR LF; the caller composes text as name=value.
void SendValue(std::string_view text);
// Takes one composed line and hands it to the sink; without one, does
// nothing with it.
void SendRaw(std::string_view line);

// Where SendRaw hands each line; null, as in the program, for nowhere.
using LineSink = std::function<void(std::string_view line)>;
void SetLineSink(LineSink sink);

// Brings the socket layer up and down.
void Start();
void Stop();
platform::Module Module();

}  // namespace USender
