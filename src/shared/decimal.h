#pragma once
// The decimal text of an integer, appended without a locale or allocation
// of its own.

#include <charconv>
#include <concepts>
#include <string>

namespace tarvelin {

template <std::integral T>
void AppendDecimal(std::string& out, T v) {
  char digits[24];  // "-9223372036854775808" is the longest
  const auto r = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, r.ptr);
}

}  // namespace tarvelin
