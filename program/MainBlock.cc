#include "program/MainBlock.h"

#include "lite/ULite.h"
#include "platform/platform.h"
#include "root/URoot.h"

namespace kestrel {
namespace {

constexpr char kRule[] = "-------------------------------------------------";

void WriteLine(const std::string& text) {
  platform::WriteStdout(text + "\r\n");
}

}  // namespace

void MainBlock() {
  WriteLine(kRule);
  WriteLine("  uuid=" + ULite::TLite::UID());
  WriteLine(kRule);
  DatabaseStep();
}

std::string DatabasePath(const std::string& executable_path) {
  return URoot::ExtractDir(executable_path) + "kestrel.db";
}

void DatabaseStep() {
  // Everything happens in the constructor; nothing of it is reported.
  const ULite::TLite database(
      platform::NarrowToWide(DatabasePath(URoot::AppPath())));
}

}  // namespace kestrel
