#include "front/duration.h"

#include <cstdint>

#include "shared/decimal.h"

namespace tarvelin::front {

namespace {

// Appends whole, then frac as a decimal fraction of `digits` places with
// its trailing zeros (and the point, when nothing remains) left out.
void AppendFraction(std::string& out, uint64_t whole, uint64_t frac, int digits) {
  AppendDecimal(out, whole);
  if (frac == 0) return;
  while (frac % 10 == 0) {
    frac /= 10;
    --digits;
  }
  char buf[9];
  for (int i = digits - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  out.push_back('.');
  out.append(buf, digits);
}

}  // namespace

void AppendDuration(std::string& out, std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) {
    out.append("0s");
    return;
  }
  // Work on the magnitude in unsigned arithmetic, so that the smallest
  // int64 value has one too.
  uint64_t u = static_cast<uint64_t>(n);
  if (n < 0) {
    out.push_back('-');
    u = 0 - u;
  }
  if (u < 1'000) {
    AppendDecimal(out, u);
    out.append("ns");
  } else if (u < 1'000'000) {
    AppendFraction(out, u / 1'000, u % 1'000, 3);
    out.append("\xC2\xB5s");  // U+00B5 MICRO SIGN
  } else if (u < 1'000'000'000) {
    AppendFraction(out, u / 1'000'000, u % 1'000'000, 6);
    out.append("ms");
  } else {
    const uint64_t secs = u / 1'000'000'000;
    const uint64_t hours = secs / 3600;
    const uint64_t minutes = secs / 60 % 60;
    if (hours != 0) {
      AppendDecimal(out, hours);
      out.push_back('h');
    }
    if (hours != 0 || minutes != 0) {
      AppendDecimal(out, minutes);
      out.push_back('m');
    }
    AppendFraction(out, secs % 60, u % 1'000'000'000, 9);
    out.push_back('s');
  }
}

}  // namespace tarvelin::front
