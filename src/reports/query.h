#pragma once
// Reading the query string of a request: parameter values and integer texts,
// by the rules that decide what clients may send. Used by the case-report
// endpoints; the view does not own the query text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvelin::reports {

// The parameters of one raw (undecoded) query string. Pieces are split at
// "&"; empty pieces and pieces holding ";" are skipped; a piece is split at
// its first "=" (none: empty value); name and value decode "+" to a blank
// and "%" with two hex digits to a byte, and a bad "%" escape in either
// drops the whole piece. Nothing is decoded up front: each Get walks the
// text and decodes only the value it returns.
class QueryValues {
 public:
  explicit QueryValues(std::string_view raw_query) : raw_(raw_query) {}

  // The decoded value of the first kept piece whose decoded name equals
  // name (case included), even when that value is empty; nullopt when no
  // piece has that name.
  std::optional<std::string> Get(std::string_view name) const;

 private:
  std::string_view raw_;
};

// Reads an integer text: an optional "+" or "-", then one or more ASCII
// digits and nothing else, within the signed 64-bit range. Returns false,
// leaving out unchanged, for any other text.
bool ParseInt64(std::string_view s, int64_t& out);

}  // namespace tarvelin::reports
