// Diagnostics: one-line notes ("[.]") and value lines ("[=]") about the
// program's own life cycle. Lines are composed and handed to SendRaw,
// which delivers them nowhere.
#pragma once

#include <string_view>

#include "platform/modules.h"

namespace USender {

// "[.]" + text + CR LF.
void SendNote(std::string_view text);
// "[=]" + text + CR LF; the caller composes text as name=value.
void SendValue(std::string_view text);
// Takes one composed line and does nothing with it.
void SendRaw(std::string_view line);

// Brings the socket layer up and down.
void Start();
void Stop();
platform::Module Module();

}  // namespace USender
