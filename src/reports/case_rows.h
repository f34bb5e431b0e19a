#pragma once
// Row readers for the repository's statements: the single row of a COUNT,
// and the page's case rows. Each reads the columns in select-list order and
// fails, as a row error, on a value that the column's Go form could not
// hold, with the text that database/sql would give.
//
// A reader belongs to one statement of one request.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "database/statement.h"
#include "reports/case_report.h"
#include "shared/error.h"
#include "shared/text_arena.h"

namespace tarvelin::reports {

// Column i as a 64-bit integer into `out`, or the scan error for it.
std::optional<Error> ScanInt(const database::Row& row, size_t i, int64_t& out);

// Reads the N integers of a single-row COUNT statement.
template <size_t N>
class CountReader final : public database::RowReader {
 public:
  std::optional<Error> Read(const database::Row& row) override {
    if (got_) return std::nullopt;  // a single-row query reads its first row
    got_ = true;
    for (size_t i = 0; i < N; ++i) {
      if (auto e = ScanInt(row, i, values_[i])) return e;
    }
    return std::nullopt;
  }
  std::optional<Error> Finish() const {
    if (!got_) return Error("sql: no rows in result set");
    return std::nullopt;
  }
  int64_t value(size_t i = 0) const { return values_[i]; }

 private:
  bool got_ = false;
  int64_t values_[N] = {};
};

// Reads the nine page columns, in select-list order, into case rows whose
// texts go to `texts`; and, given `total`, the tenth column of the first row
// into it.
class PageReader final : public database::RowReader {
 public:
  // `page_rows` is the most rows the page can have, reserved once they
  // start to come: a request still queued for a connection holds no room
  // for them.
  PageReader(std::vector<CaseReportRow>& rows, TextArena& texts, int64_t* total, size_t page_rows)
      : rows_(rows), texts_(texts), total_(total), page_rows_(page_rows) {}

  std::optional<Error> Read(const database::Row& row) override;
  void RowsComing() override {
    rows_coming_ = true;
    rows_.reserve(page_rows_);
  }
  // Whether the page's rows had started to come in: a request that gave up
  // then gave up while they streamed.
  bool rows_coming() const { return rows_coming_; }

 private:
  std::vector<CaseReportRow>& rows_;
  TextArena& texts_;
  int64_t* const total_;
  const size_t page_rows_;
  bool rows_coming_ = false;
};

}  // namespace tarvelin::reports
