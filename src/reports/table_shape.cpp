#include "reports/table_shape.h"

#include <boost/beast/core/string.hpp>
#include <string_view>

#include "database/pool.h"

namespace tarvelin::reports {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// One row for the type of reported_at, then one per index column, in index
// and column order. `ignored` is the column that says whether the optimizer
// may use an index.
std::string ShapeSql(std::string_view ignored) {
  std::string sql =
      "SELECT 'column', DATA_TYPE, DATETIME_PRECISION, NULL, NULL, NULL, 0 "
      "FROM information_schema.COLUMNS "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'service_cases' "
      "AND COLUMN_NAME = 'reported_at' "
      "UNION ALL "
      "SELECT 'index', INDEX_NAME, NON_UNIQUE, COLUMN_NAME, NULLABLE, ";
  sql.append(ignored);
  sql.append(
      ", SEQ_IN_INDEX FROM information_schema.STATISTICS "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'service_cases' "
      "ORDER BY 1, 2, 7");
  return sql;
}

// Servers without IGNORED indexes (MySQL, MariaDB before 10.6) lack the
// column; every index of theirs may be used.
constexpr std::string_view kIgnoredColumn = "IGNORED";
constexpr std::string_view kNoneIgnored = "'NO'";

class ShapeReader final : public database::RowReader {
 public:
  std::optional<Error> Read(const database::Row& row) override {
    if (row.size() < 7 || row.IsNull(0) || row.IsNull(1)) return std::nullopt;
    if (row.Text(0) == "column") {
      plain_datetime_ =
          beast::iequals(row.Text(1), "datetime") && !row.IsNull(2) && row.Int(2) == 0;
      return std::nullopt;
    }
    if (row.IsNull(3)) return std::nullopt;
    const std::string_view name = row.Text(1);
    if (indexes_.empty() || indexes_.back().name != name) {
      indexes_.push_back(Index{std::string(name),
                               row.Int(2) == 0,
                               false,
                               !row.IsNull(5) && beast::iequals(row.Text(5), "YES"),
                               {}});
    }
    indexes_.back().columns.emplace_back(row.Text(3));
    // "YES" for a column that may hold NULL, which a unique index allows
    // many times over.
    if (row.IsNull(4) || !row.Text(4).empty()) indexes_.back().nullable = true;
    return std::nullopt;
  }

  TableShape Shape() const {
    TableShape out;
    out.form = plain_datetime_ ? SqlForm::kIndexed : SqlForm::kLiteral;
    for (const Index& i : indexes_) {
      // FORCE INDEX naming an IGNORED index is refused outright.
      if (!i.ignored && beast::iequals(i.columns.front(), "partner_company_id"))
        out.partner_leading.push_back(i.name);
      // The ids' uniqueness holds whether or not the optimizer may use it.
      if (i.unique && !i.nullable && i.columns.size() == 1 &&
          beast::iequals(i.columns.front(), "case_id"))
        out.case_id_unique = true;
    }
    return out;
  }

 private:
  struct Index {
    std::string name;
    bool unique;
    bool nullable;
    bool ignored;
    std::vector<std::string> columns;
  };
  bool plain_datetime_ = false;
  std::vector<Index> indexes_;
};

}  // namespace

asio::awaitable<std::optional<TableShape>> AskTableShape(database::Pool& pool, Context& ctx) {
  for (std::string_view ignored : {kIgnoredColumn, kNoneIgnored}) {
    ShapeReader reader;
    const std::string sql = ShapeSql(ignored);
    const Status out = co_await pool.Query(ctx, sql, {}, reader);
    if (out.ok()) co_return reader.Shape();
    // Only a server without the column is worth the second question.
    if (!out.Is(Error::Kind::kSchemaMoved)) break;
  }
  co_return std::nullopt;
}

}  // namespace tarvelin::reports
