/*
 * Reads result columns by position into typed fields. ScanInt and ScanText each yield either a
 * value or an error naming the column's index and name. PageReader::Read chains them for one row
 * and passes the first error up, while ScanInt also serves CountReader. Texts go through the
 * arena, and the case rows hold only views, so the rows depend on the arena's storage.
 */
#include "reports/case_rows.h"

#include <string>
#include <string_view>

namespace tarvelin::reports {

namespace {

Error NullError(const database::Row& row, size_t i, std::string_view kind) {
  std::string t = "sql: Scan error on column index ";
  t += std::to_string(i);
  t += ", name \"";
  t += row.Name(i);
  t += "\": converting NULL to ";
  t += kind;
  t += " is unsupported";
  return Error(std::move(t));
}

// True for an optional sign and digits: a number, though maybe too large.
bool IsDecimal(std::string_view t) {
  // Drops one sign at most: "-" alone leaves nothing and "+-5" still has a sign, so neither counts
  // as a number.
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<Error> ScanText(const database::Row& row, size_t i, TextArena& texts,
                              std::string_view& out) {
  if (row.IsNull(i)) return NullError(row, i, "string");
  out = texts.Copy(row.Text(i));
  return std::nullopt;
}

}  // namespace

std::optional<Error> ScanInt(const database::Row& row, size_t i, int64_t& out) {
  if (row.IsNull(i)) return NullError(row, i, "int64");
  std::optional<int64_t> v = row.Int(i);
  if (!v) {
    const std::string_view text = row.Text(i);
    // For example, "99999999999999999999" gives "value out of range", while "12a" gives "invalid
    // syntax".
    return Error("sql: Scan error on column index " + std::to_string(i) + ", name \"" +
                 std::string(row.Name(i)) + "\": converting driver.Value type []uint8 (\"" +
                 std::string(text) +
                 "\") to a int64: " + (IsDecimal(text) ? "value out of range" : "invalid syntax"));
  }
  out = *v;
  return std::nullopt;
}

std::optional<Error> PageReader::Read(const database::Row& row) {
  // An empty rows_ marks the first row, so the vector must start empty. A page without rows leaves
  // the total unset.
  if (total_ && rows_.empty()) {
    if (auto e = ScanInt(row, 9, *total_)) return e;
  }
  CaseReportRow& r = rows_.emplace_back();
  std::optional<Error> e;
  // The chain stops at the first column that fails, so the error names the leftmost bad one.
  if ((e = ScanInt(row, 0, r.case_id)) || (e = ScanText(row, 1, texts_, r.case_no)) ||
      (e = ScanText(row, 2, texts_, r.reported_at)) || (e = ScanText(row, 3, texts_, r.status)) ||
      (e = ScanText(row, 4, texts_, r.case_service_code)) ||
      (e = ScanText(row, 5, texts_, r.customer_name)) ||
      (e = ScanText(row, 6, texts_, r.customer_phone)) ||
      (e = ScanText(row, 7, texts_, r.vehicle_label)) ||
      (e = ScanText(row, 8, texts_, r.partner_ref))) {
    return e;  // the result is dropped, half-read row and all
  }
  return std::nullopt;
}

}  // namespace tarvelin::reports
