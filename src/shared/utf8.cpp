#include "shared/utf8.h"

namespace tarvelin {

size_t DecodeRune(std::string_view s, char32_t* r) {
  if (s.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const auto cont = [&](size_t i, unsigned char lo, unsigned char hi) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  if (p[0] < 0x80) {
    *r = p[0];
    return 1;
  }
  if (p[0] >= 0xC2 && p[0] <= 0xDF && cont(1, 0x80, 0xBF)) {
    *r = (char32_t{p[0]} & 0x1F) << 6 | (p[1] & 0x3F);
    return 2;
  }
  if (p[0] >= 0xE0 && p[0] <= 0xEF) {
    const unsigned char lo = p[0] == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = p[0] == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF)) return 0;
    *r = (char32_t{p[0]} & 0x0F) << 12 | (char32_t{p[1]} & 0x3F) << 6 | (p[2] & 0x3F);
    return 3;
  }
  if (p[0] >= 0xF0 && p[0] <= 0xF4) {
    const unsigned char lo = p[0] == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = p[0] == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF) || !cont(3, 0x80, 0xBF)) return 0;
    *r = (char32_t{p[0]} & 0x07) << 18 | (char32_t{p[1]} & 0x3F) << 12 |
         (char32_t{p[2]} & 0x3F) << 6 | (p[3] & 0x3F);
    return 4;
  }
  return 0;
}

}  // namespace tarvelin
