// Where the program's diagnostic lines go: nowhere. In a file of its own,
// so that a test build can link a SendRaw of its own in its place.
#include "sender/USender.h"

namespace USender {

void SendRaw(std::string_view) {}

}  // namespace USender
