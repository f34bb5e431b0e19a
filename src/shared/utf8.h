#pragma once
// Strict UTF-8 decoding, shared by the JSON writer (which replaces bytes that
// begin no character) and the quoting of faulty settings in messages.

#include <cstddef>
#include <string_view>

namespace tarvelin {

// Decodes the character at the front of s: no overlong forms, no surrogates,
// nothing above U+10FFFF, no cut-off sequences. Returns its length in bytes
// and stores it in *r, or returns 0 when s does not begin with a valid
// character (or is empty).
size_t DecodeRune(std::string_view s, char32_t* r);

}  // namespace tarvelin
