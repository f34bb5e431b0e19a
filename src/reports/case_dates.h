#pragma once
// The date texts of a case filter: the form a filter's date must have, and
// whether such a text names a day that exists. Free functions, for the
// filter's rules and for the statements that bound a range by it.

#include <string_view>

namespace tarvelin::reports {

// True when s is exactly four ASCII digits, "-", two digits, "-", two digits.
bool IsYmd(std::string_view s);

// True for a real Gregorian date "YYYY-MM-DD" from 1000-01-01 to 9998-12-31,
// so that the day after it is one too.
bool IsCalendarDate(std::string_view ymd);

}  // namespace tarvelin::reports
