// tarvelin: a read-only HTTP/JSON reporting service over service_cases.
// The command line decides what the process does: without an argument it
// serves (program/serve.h), --check checks (program/check.h), --version and
// --help print and exit; any other command line exits 2
// (settings/command_line.h).

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "program/check.h"
#include "program/serve.h"
#include "settings/command_line.h"
#include "shared/build_info.h"
#include "shared/error.h"

namespace tarvelin {
namespace {

// A command line that asks for nothing this program does: say so and how
// to call it, and start nothing.
int UsageError(const Error& err) {
  const std::string_view usage = settings::Usage();
  std::fprintf(stderr, "tarvelin: %s\n%.*s", err.text().c_str(), static_cast<int>(usage.size()),
               usage.data());
  return 2;
}

int Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace
}  // namespace tarvelin

int main(int argc, char** argv) {
  using namespace tarvelin;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  Result<settings::Command> command = settings::ParseCommandLine(args);
  if (!command) return UsageError(command.error());
  switch (command.value()) {
    case settings::Command::kVersion:
      return Print(settings::VersionText(ThisBuild()) + "\n");
    case settings::Command::kHelp:
      return Print(settings::HelpText());
    case settings::Command::kCheck:
      return program::Check();
    case settings::Command::kServe:
      break;
  }
  return program::Serve(ThisBuild());
}
