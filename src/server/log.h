#pragma once
// The service's log: whole lines on standard error, each prefixed with the
// local date and time ("2024/05/01 13:45:07 "). Any thread may call it; one
// line is one write, so lines of concurrent requests never interleave.

#include <ctime>
#include <string>
#include <string_view>

namespace tarvelin::log {

// Writes the date-time prefix, text and a line feed to standard error.
// Write failures are ignored: there is nowhere left to report them.
void Line(std::string_view text);

// Appends t in the machine's local time zone as "YYYY<sep>MM<sep>DD
// HH:MM:SS" (year of at least four digits, 24-hour clock).
void AppendLocalTime(std::string& out, std::time_t t, char date_sep);

}  // namespace tarvelin::log
