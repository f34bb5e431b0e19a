#pragma once
// Checks a time-zone name of the connection string against the host's zone
// data. Names come from outside text, so they are vetted before they touch
// the file system: no name can reach a file outside zoneinfo_dir.
// Safe from any thread.

#include <string>
#include <string_view>

namespace tarvelin::database {

// True for "UTC" and "Local", and for a well-formed IANA zone name whose
// file under zoneinfo_dir is a regular file in the TZif format.
bool ZoneExists(std::string_view name, const std::string& zoneinfo_dir = "/usr/share/zoneinfo");

}  // namespace tarvelin::database
