#pragma once
// How a fuzz target reports a broken property: it prints what failed with the
// texts involved, then aborts, so that libFuzzer saves the input as a crash.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tarvelin::fuzz {

// s in double quotes, every byte outside printable ASCII as \xNN, so that a
// report shows exactly which bytes were involved.
inline std::string Show(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(ch);
    } else {
      out.append("\\x").push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  out.push_back('"');
  return out;
}

[[noreturn]] inline void Fail(const char* property, const std::string& detail) {
  std::fprintf(stderr, "property failed: %s\n  %s\n", property, detail.c_str());
  std::abort();
}

}  // namespace tarvelin::fuzz

// Checks a property; detail (a std::string expression) is built only when
// the property fails.
#define FUZZ_CHECK(condition, detail)                        \
  do {                                                       \
    if (!(condition)) ::tarvelin::fuzz::Fail(#condition, (detail)); \
  } while (0)
