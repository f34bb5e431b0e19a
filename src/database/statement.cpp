#include "database/statement.h"

#include <errmsg.h>

#include <charconv>
#include <cstdio>
#include <cstring>

namespace tarvelin::database {

namespace {

bool IsClientErrno(unsigned n) { return (n >= CR_MIN_ERROR && n <= 2999) || n >= 5000; }

// Where the columns of a result are bound. Rows are read without waiting,
// one result at a time on a thread, so one set per thread serves them all
// and keeps its capacity: a result costs no allocation to bind.
struct BoundColumns {
  std::vector<MYSQL_BIND> binds;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;
  std::vector<my_bool> truncated;
  std::vector<bool> is_int;
  std::vector<char> buffer;
};
thread_local BoundColumns tl_columns;
// The column buffer a thread keeps after a result; longer values than
// ordinary rows have give theirs back.
constexpr size_t kKeptColumnBytes = 64 << 10;

// The columns of one result, bound into one shared buffer sized from the
// longest value of each column, as the client library reports it. Lives
// only while its result is read, on one thread.
class BoundRow final : public Row {
 public:
  BoundRow(MYSQL_FIELD* fields, size_t n) : fields_(fields), n_(n) {
    binds_.resize(n);
    lengths_.assign(n, 0);
    nulls_.assign(n, 0);
    truncated_.assign(n, 0);
    is_int_.resize(n);
    size_t total = 0;
    for (size_t i = 0; i < n; ++i) {
      is_int_[i] = IsIntType(fields[i].type);
      total += BufferLength(i);
    }
    buffer_.resize(total);
    char* p = buffer_.data();
    for (size_t i = 0; i < n; ++i) {
      MYSQL_BIND& b = binds_[i];
      b = MYSQL_BIND{};
      b.buffer = p;
      b.buffer_length = BufferLength(i);
      b.length = &lengths_[i];
      b.is_null = &nulls_[i];
      b.error = &truncated_[i];
      b.buffer_type = is_int_[i] ? MYSQL_TYPE_LONGLONG : MYSQL_TYPE_STRING;
      b.is_unsigned = is_int_[i] && (fields[i].flags & UNSIGNED_FLAG) != 0;
      p += b.buffer_length;
    }
  }

  MYSQL_BIND* binds() { return binds_.data(); }

  // The first column of the last fetch that did not fit its buffer.
  std::optional<size_t> TruncatedColumn() const {
    for (size_t i = 0; i < n_; ++i) {
      if (truncated_[i]) return i;
    }
    return std::nullopt;
  }

  size_t size() const override { return n_; }
  bool IsNull(size_t i) const override { return nulls_[i] != 0; }
  std::string_view Name(size_t i) const override {
    return std::string_view(fields_[i].name, fields_[i].name_length);
  }
  std::optional<int64_t> Int(size_t i) const override {
    if (is_int_[i]) {
      const uint64_t bits = Bits(i);
      // An unsigned value above the signed range has no int64 form.
      if (binds_[i].is_unsigned && bits > uint64_t{INT64_MAX}) return std::nullopt;
      return static_cast<int64_t>(bits);
    }
    std::string_view t = Text(i);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
  }
  std::string_view Text(size_t i) const override {
    if (is_int_[i]) return IntText(i);
    return std::string_view(static_cast<const char*>(binds_[i].buffer), lengths_[i]);
  }

 private:
  static bool IsIntType(enum_field_types t) {
    return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_LONG ||
           t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_INT24 || t == MYSQL_TYPE_YEAR;
  }

  // Integers take 64 bits; texts their longest value and a terminator.
  unsigned long BufferLength(size_t i) const {
    return is_int_[i] ? sizeof(int64_t) : fields_[i].max_length + 1;
  }

  uint64_t Bits(size_t i) const {
    uint64_t bits;
    std::memcpy(&bits, binds_[i].buffer, sizeof bits);
    return bits;
  }

  // The decimal text of an integer column, signed or not as the column is.
  std::string_view IntText(size_t i) const {
    const uint64_t bits = Bits(i);
    const auto r =
        binds_[i].is_unsigned
            ? std::to_chars(int_text_, int_text_ + sizeof int_text_, bits)
            : std::to_chars(int_text_, int_text_ + sizeof int_text_, static_cast<int64_t>(bits));
    return std::string_view(int_text_, static_cast<size_t>(r.ptr - int_text_));
  }

  MYSQL_FIELD* fields_;
  size_t n_;
  std::vector<MYSQL_BIND>& binds_ = tl_columns.binds;
  std::vector<unsigned long>& lengths_ = tl_columns.lengths;
  std::vector<my_bool>& nulls_ = tl_columns.nulls;
  std::vector<my_bool>& truncated_ = tl_columns.truncated;
  std::vector<bool>& is_int_ = tl_columns.is_int;
  std::vector<char>& buffer_ = tl_columns.buffer;
  mutable char int_text_[24];  // scratch for IntText
};

}  // namespace

bool IsNetworkErrno(unsigned n) {
  return n == CR_SERVER_GONE_ERROR || n == CR_SERVER_LOST || n == CR_CONNECTION_ERROR ||
         n == CR_CONN_HOST_ERROR;
}

std::string FormatClientError(unsigned errnum, const char* sqlstate, const char* message) {
  if (IsClientErrno(errnum)) return message;
  char head[64];
  if (sqlstate != nullptr && sqlstate[0] != '\0' && std::string_view(sqlstate) != "00000") {
    std::snprintf(head, sizeof head, "Error %u (%s): ", errnum, sqlstate);
  } else {
    std::snprintf(head, sizeof head, "Error %u: ", errnum);
  }
  return std::string(head) + message;
}

Error StatementError(MYSQL_STMT* stmt) {
  return Error(
      FormatClientError(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt)),
      Error::Kind::kDatabase);
}

Error ClientError(MYSQL* mysql) {
  return Error(FormatClientError(mysql_errno(mysql), mysql_sqlstate(mysql), mysql_error(mysql)),
               Error::Kind::kDatabase);
}

Status BoundArgs::Bind(MYSQL_STMT* stmt, std::span<const Arg> args) {
  const unsigned long want = mysql_stmt_param_count(stmt);
  if (want != args.size()) {
    return Error("sql: expected " + std::to_string(want) + " arguments, got " +
                 std::to_string(args.size()));
  }
  params_.assign(args.size(), MYSQL_BIND{});
  lengths_.assign(args.size(), 0);
  for (size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& b = params_[i];
    if (const int64_t* v = std::get_if<int64_t>(&args[i])) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<int64_t*>(v);
    } else {
      const std::string& s = std::get<Text>(args[i]).str();
      lengths_[i] = s.size();
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(s.data());
      b.buffer_length = s.size();
      b.length = &lengths_[i];
    }
  }
  if (!params_.empty() && mysql_stmt_bind_param(stmt, params_.data()) != 0)
    return StatementError(stmt);
  return Status();
}

namespace {

// Hands each fetched row to reader until the rows or the reader end.
Status FetchAll(MYSQL_STMT* stmt, BoundRow& row, RowReader& reader) {
  for (;;) {
    const int f = mysql_stmt_fetch(stmt);
    if (f == MYSQL_NO_DATA) return Status();
    if (f == 1) return StatementError(stmt).As(Error::Kind::kStream);
    if (f == MYSQL_DATA_TRUNCATED) {
      // Never pass on a value cut short: with buffers sized from the
      // reported lengths this is a client library fault, not data.
      const size_t i = row.TruncatedColumn().value_or(0);
      return Error("sql: column index " + std::to_string(i) + ", name \"" +
                       std::string(row.Name(i)) + "\": value truncated by the client library",
                   Error::Kind::kRow);
    }
    if (auto err = reader.Read(row)) return err->As(Error::Kind::kRow);
  }
}

}  // namespace

Status ReadRows(MYSQL_STMT* stmt, MYSQL_RES* meta, RowReader& reader) {
  BoundRow row(mysql_fetch_fields(meta), mysql_num_fields(meta));
  if (mysql_stmt_bind_result(stmt, row.binds()) != 0)
    return StatementError(stmt).As(Error::Kind::kRow);
  Status result = FetchAll(stmt, row, reader);
  mysql_stmt_free_result(stmt);
  if (tl_columns.buffer.capacity() > kKeptColumnBytes) std::vector<char>().swap(tl_columns.buffer);
  return result;
}

}  // namespace tarvelin::database
