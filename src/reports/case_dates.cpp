/*
 * Judges a date text in two steps, its shape first and then the calendar. The arithmetic on fixed
 * positions relies on IsYmd having settled the length and the digits.
 */
#include "reports/case_dates.h"

namespace tarvelin::reports {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int TwoDigits(std::string_view s, size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

}  // namespace

bool IsYmd(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!IsDigit(s[i])) return false;
  }
  return true;
}

bool IsCalendarDate(std::string_view ymd) {
  if (!IsYmd(ymd)) return false;
  const int year = TwoDigits(ymd, 0) * 100 + TwoDigits(ymd, 2);
  const int month = TwoDigits(ymd, 5);
  const int day = TwoDigits(ymd, 8);
  // The month must be known to be 1 to 12 before it indexes kDays.
  if (year < 1000 || year > 9998 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2000-02-29 passes, 1900-02-29 does not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

}  // namespace tarvelin::reports
