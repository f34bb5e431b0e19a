// The input is taken as a request path, cleaned, escaped and unescaped.
// CleanPath must be idempotent, rooted, free of empty, "." and ".." segments,
// and equal to a segment-stack reference; EscapePath must write only safe
// bytes and escapes that UnescapePath undoes; UnescapePath must agree with
// the reference percent-decoder.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "reference.h"
#include "front/path.h"

namespace tarvelin::fuzz {
namespace {

// Lexical cleaning with an explicit stack of segments: empty and "."
// segments vanish, ".." pops one (none at the root), and a trailing slash of
// p survives unless nothing is left.
std::string ReferenceClean(std::string_view p) {
  std::vector<std::string_view> stack;
  for (const std::string_view segment : Split(p, '/')) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    stack.push_back(segment);
  }
  std::string out;
  for (std::string_view segment : stack) out.append("/").append(segment);
  if (out.empty()) return "/";
  if (p.back() == '/') out.push_back('/');
  return out;
}

void CheckClean(std::string_view p) {
  const std::string clean = front::CleanPath(p);
  FUZZ_CHECK(clean == ReferenceClean(p),
             "CleanPath(" + Show(p) + ") = " + Show(clean) + ", want " + Show(ReferenceClean(p)));
  FUZZ_CHECK(front::CleanPath(clean) == clean, "CleanPath is not idempotent on " + Show(p));
  FUZZ_CHECK(!clean.empty() && clean.front() == '/', "unrooted " + Show(clean));
  // Segments between slashes; only the one after a trailing slash may be
  // empty.
  const std::vector<std::string_view> segments = Split(std::string_view(clean).substr(1), '/');
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string_view segment = segments[i];
    FUZZ_CHECK((!segment.empty() || i + 1 == segments.size()) && segment != "." && segment != "..",
               "segment " + Show(segment) + " left in " + Show(clean) + " from " + Show(p));
  }
}

bool PathSafe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos;
}

bool UpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

void CheckEscape(std::string_view x) {
  const std::string escaped = front::EscapePath(x);
  size_t escapes = 0;
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '%') {
      FUZZ_CHECK(i + 2 < escaped.size() && UpperHex(escaped[i + 1]) && UpperHex(escaped[i + 2]),
                 "bad escape in " + Show(escaped));
      ++escapes;
      i += 2;
    } else {
      FUZZ_CHECK(PathSafe(escaped[i]), "unsafe byte left in " + Show(escaped));
    }
  }
  // Each escape stands for exactly one byte of x that is not safe.
  size_t unsafe = 0;
  for (char c : x) unsafe += PathSafe(c) ? 0 : 1;
  FUZZ_CHECK(escapes == unsafe, "EscapePath(" + Show(x) + ") = " + Show(escaped) +
                                    " escapes " + std::to_string(escapes) + " bytes, want " +
                                    std::to_string(unsafe));
  std::string back;
  FUZZ_CHECK(front::UnescapePath(escaped, back) && back == x,
             "UnescapePath(EscapePath(" + Show(x) + ")) = " + Show(back));
}

void CheckUnescape(std::string_view raw) {
  std::string got;
  const bool ok = front::UnescapePath(raw, got);
  const std::optional<std::string> want = PercentDecode(raw, Plus::kKeep);
  FUZZ_CHECK(ok == want.has_value(),
             "UnescapePath(" + Show(raw) + ") returned " + (ok ? "true" : "false"));
  if (ok) {
    FUZZ_CHECK(got == *want, "UnescapePath(" + Show(raw) + ") = " + Show(got) + ", want " +
                                 Show(*want));
  }
}

}  // namespace
}  // namespace tarvelin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvelin::fuzz;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckClean(input);
  CheckEscape(input);
  CheckUnescape(input);
  return 0;
}
