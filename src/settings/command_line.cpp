#include "settings/command_line.h"

#include <algorithm>

#include "settings/setting_table.h"

namespace tarvelin::settings {

namespace {

struct Flag {
  std::string_view text;
  Command command;
  std::string_view meaning;
};

// The flags, read by the parser and shown by the help alike.
constexpr Flag kFlags[] = {
    {"--version", Command::kVersion, "print the version and commit, then exit"},
    {"--help", Command::kHelp, "print this text, then exit"},
    {"--check", Command::kCheck,
     "check the settings and the database, never listen; exit 0 if all is well, else 1"},
};

}  // namespace

Result<Command> ParseCommandLine(std::span<const std::string_view> args) {
  if (args.empty()) return Command::kServe;
  if (args.size() > 1) {
    return Error(std::to_string(args.size()) + " arguments given, one at most",
                 Error::Kind::kInvalidArgument);
  }
  for (const Flag& flag : kFlags) {
    if (args[0] == flag.text) return flag.command;
  }
  return Error("unknown argument \"" + std::string(args[0]) + "\"", Error::Kind::kInvalidArgument);
}

std::string_view Usage() { return "usage: tarvelin [--version | --help | --check]\n"; }

std::string HelpText() {
  std::string out(Usage());
  out.append("\nWithout an argument, tarvelin starts the service.\n");
  size_t width = 0;
  for (const Flag& flag : kFlags) width = std::max(width, flag.text.size());
  for (const Flag& flag : kFlags) {
    out.append("  ").append(flag.text).append(width - flag.text.size() + 2, ' ');
    out.append(flag.meaning).push_back('\n');
  }
  out.append(
      "\nSettings: environment variables, read once at start-up; a .env file in the working\n"
      "directory fills in those the environment lacks. Durations take ms, s or m (30s).\n");
  out.append(SettingsSummary());
  return out;
}

std::string VersionText(const BuildInfo& build) {
  std::string out("tarvelin ");
  out.append(build.version).append(" (commit ").append(build.commit).append(")");
  return out;
}

}  // namespace tarvelin::settings
