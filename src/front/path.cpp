/*
 * Decodes, cleans and escapes request paths, each step independent of the others. CleanPath
 * compares raw bytes, so "%2e%2e" is an ordinary segment to it unless UnescapePath ran first.
 */
#include "front/path.h"

#include <algorithm>
#include <array>

#include "shared/hex.h"

namespace tarvelin::front {

namespace {

// Bytes that a path in a "Location" header carries unescaped.
constexpr std::array<bool, 256> kPathSafe = [] {
  std::array<bool, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("-_.~$&+,/:;=@")) t[c] = true;
  return t;
}();

}  // namespace

bool UnescapePath(std::string_view raw, std::string& out) {
  out.clear();
  return !PercentDecode(raw, Plus::kKeep, out);
}

std::string CleanPath(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 2);
  out.push_back('/');
  size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '/') {
      ++i;
      continue;
    }
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view segment = p.substr(i, end - i);
    i = end;
    if (segment == ".") continue;
    if (segment == "..") {
      // Back to the slash before the last segment; the root stays.
      if (out.size() > 1) out.resize(std::max<size_t>(out.rfind('/'), 1));
      continue;
    }
    if (out.size() > 1) out.push_back('/');
    out.append(segment);
  }
  // Segments are joined without a trailing slash, so it is restored here: "/a/b/../" gives "/a/",
  // but "/a/.." gives "/".
  if (!p.empty() && p.back() == '/' && out.size() > 1) out.push_back('/');
  return out;
}

std::string EscapePath(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (char ch : p) {
    // Where char is signed, a byte above 0x7F would otherwise index the table negatively.
    const auto c = static_cast<unsigned char>(ch);
    if (kPathSafe[c]) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 0xF]);
    }
  }
  return out;
}

}  // namespace tarvelin::front
