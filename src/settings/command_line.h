#pragma once
// What the command line asks of the process: serve (no argument), print the
// version or the help, or check the settings and the database and exit.
// Pure: it reads only the arguments it is given, and the texts it returns
// are what main prints. Called by main only.

#include <span>
#include <string>
#include <string_view>

#include "shared/build_info.h"
#include "shared/error.h"

namespace tarvelin::settings {

enum class Command { kServe, kVersion, kHelp, kCheck };

// Reads the arguments after the program's name: none, or exactly one of
// --version, --help and --check. Anything else fails (kInvalidArgument)
// with a text that names what was wrong, for main to print above Usage().
Result<Command> ParseCommandLine(std::span<const std::string_view> args);

// The usage line, ending in a line feed, for a command line that failed.
std::string_view Usage();

// --help: the usage line, what each flag does and the settings table's
// short form (every setting, its default and its meaning).
std::string HelpText();

// --version: "tarvelin 1.0.0 (commit 0123456789ab)", without a line feed.
std::string VersionText(const BuildInfo& build);

}  // namespace tarvelin::settings
