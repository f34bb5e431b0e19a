#pragma once
// What the repository needs to know of service_cases to word its statements:
// the type of reported_at and the indexes it may name. Asked of the server by
// AskTableShape; SchemaWatch keeps the answer fresh. Plain data, no state.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shared/context.h"

namespace tarvelin::database {
class Pool;
}  // namespace tarvelin::database

namespace tarvelin::reports {

// Which statement texts the repository sends; both give the same answers.
//   kLiteral  the statements as the reports were first written: the page is
//             ordered by its formatted time, dates compare through
//             DATE(reported_at), the summary runs three counts.
//   kIndexed  forms the partner/report-time index can serve: the page is
//             ordered by the column, real calendar dates become a range on
//             the column, the summary is one statement with conditional
//             counts. Exact only while reported_at is a DATETIME without
//             fractional seconds.
enum class SqlForm { kLiteral, kIndexed };

struct TableShape {
  // kIndexed when reported_at is a DATETIME without fractional seconds.
  SqlForm form = SqlForm::kLiteral;
  // The indexes whose first column is partner_company_id and that the
  // optimizer may use (not IGNORED), by name, in name order.
  std::vector<std::string> partner_leading;
  // True when a unique index is case_id alone, NOT NULL (the primary key
  // of sql/schema.sql), so that a page may pick its ids before its rows.
  bool case_id_unique = false;

  bool operator==(const TableShape&) const = default;
};

// Asks information_schema about service_cases of the connected database, in
// one statement; nothing when the question fails. A missing table reads as
// the literal forms with no index. `ctx` bounds the wait.
boost::asio::awaitable<std::optional<TableShape>> AskTableShape(database::Pool& pool, Context& ctx);

}  // namespace tarvelin::reports
