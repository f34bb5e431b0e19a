#pragma once
// Client-supplied text (a request's method and path) as a log line shows it:
// it can neither end the line, nor forge another, nor reach a terminal raw,
// and a reader can still tell exactly which bytes were sent. Pure functions,
// safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvelin::log {

// Appends text to out with
//  - LF, CR and TAB as \n, \r and \t, and every other control byte (0x00 to
//    0x1F, 0x7F), every byte of a C1 control character (U+0080 to U+009F),
//    of a line or paragraph separator (U+2028, U+2029) and of a bidi
//    control (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069),
//    and every byte that begins no valid UTF-8 character as \x and two
//    lower-case hexadecimal digits;
//  - a backslash as \\ only where the text after it would otherwise read as
//    one of these escapes (a backslash, "n", "r", "t", "x" or an escaped
//    byte follows), so that the escapes stay unambiguous while ordinary
//    text, valid UTF-8 included, comes out byte for byte as it was;
//  - at most `limit` bytes of that form: when more would follow, the text
//    is cut before the first escape or character that does not fit whole,
//    and "…[truncated N bytes]" ends it, N counting the bytes of text left
//    out.
void AppendEscaped(std::string& out, std::string_view text, size_t limit);

}  // namespace tarvelin::log
