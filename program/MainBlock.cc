#include "program/MainBlock.h"

#include "lite/ULite.h"
#include "platform/platform.h"
#include "root/URoot.h"
#include "runtime/runtime.h"

namespace kestrel {
namespace {

constexpr char kRule[] = "-------------------------------------------------";

void WriteLine(const std::string& text) { runtime::WriteStdout(text + "\r\n"); }

}  // namespace

void MainBlock(platform::System& system) {
  WriteLine(kRule);
  WriteLine("  uuid=" + ULite::TLite::UID());
  WriteLine(kRule);
  DatabaseStep(system);
}

std::string DatabasePath(const std::string& executable_path) {
  const std::string dir = URoot::ExtractDir(executable_path);
  return dir.empty() ? std::string() : dir + "kestrel.db";
}

void DatabaseStep(platform::System& system) {
  // Without the executable's directory there is no database to open.
  const std::string path = DatabasePath(URoot::AppPath());
  if (path.empty()) return;
  // Everything happens in the constructor; nothing of it is reported. An
  // installation directory that was moved away during the run is not made
  // again at its old path.
  ULite::LiteContext context = ULite::LiteContext::Current(system);
  context.make_directories = false;
  const ULite::TLite database(platform::NarrowToWide(path), context);
}

}  // namespace kestrel
