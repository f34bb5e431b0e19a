#pragma once
// Unicode white space as used for every trimmed text of the service: filter
// texts of each request and the settings. Pure functions, safe from any
// thread; they never allocate.

#include <string_view>

namespace tarvelin {

// True for the characters with the Unicode White_Space property: tab, LF,
// VT, FF, CR, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000.
bool IsSpaceRune(char32_t r);

// Returns s without the white space at both ends, read as UTF-8. A byte that
// does not begin a valid UTF-8 character is not white space, so trimming
// stops there. The result is a view into s.
std::string_view TrimSpace(std::string_view s);

}  // namespace tarvelin
