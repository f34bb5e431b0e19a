// The input is a raw query string. QueryValues::Get, which decodes lazily
// while it walks the text, must agree with a reference that splits and
// decodes the whole string up front; ParseInt64 must agree with
// std::from_chars on every value and on the input itself.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "reports/query.h"
#include "reference.h"

namespace tarvelin::fuzz {
namespace {

// The names that the case-report endpoints ask for.
constexpr std::string_view kFilterNames[] = {
    "partner_company_id", "page",     "limit",   "keyword",
    "status",             "case_service_code", "date_from", "date_to",
};

// Pieces whose names and values are looked up and parsed; past this many the
// lookups would cost time quadratic in the input.
constexpr size_t kMaxCheckedPieces = 24;

struct Piece {
  std::string_view raw_name;
  std::optional<std::string> name;  // nullopt: the rules drop the piece
  std::string value;
};

// Every non-empty piece of the query in order. A piece holding ";" or a bad
// escape in its name or value is dropped; the rest split at their first "="
// and decode "+" to a blank.
std::vector<Piece> SplitQuery(std::string_view query) {
  std::vector<Piece> pieces;
  for (const std::string_view piece : Split(query, '&')) {
    if (piece.empty()) continue;

    const size_t eq = piece.find('=');
    Piece p;
    p.raw_name = piece.substr(0, eq);
    const std::optional<std::string> name = PercentDecode(p.raw_name, Plus::kBlank);
    const std::optional<std::string> value =
        PercentDecode(eq == std::string_view::npos ? "" : piece.substr(eq + 1), Plus::kBlank);
    if (piece.find(';') == std::string_view::npos && name && value) {
      p.name = name;
      p.value = *value;
    }
    pieces.push_back(std::move(p));
  }
  return pieces;
}

// The value of the first kept piece named name.
std::optional<std::string> Lookup(const std::vector<Piece>& pieces, std::string_view name) {
  for (const Piece& p : pieces) {
    if (p.name && *p.name == name) return p.value;
  }
  return std::nullopt;
}

// An optional sign, then digits only, within int64_t: the sign-stripped text
// read by std::from_chars as an unsigned magnitude (which takes no sign of
// its own), then range-checked for the sign.
std::optional<int64_t> ReferenceInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  const char* end = s.data() + s.size();
  const auto [ptr, ec] = std::from_chars(s.data(), end, magnitude);
  if (s.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  if (!negative) {
    if (magnitude > kMax) return std::nullopt;
    return static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax + 1) return std::nullopt;
  if (magnitude == kMax + 1) return std::numeric_limits<int64_t>::min();
  return -static_cast<int64_t>(magnitude);
}

void CheckInt(std::string_view text) {
  constexpr int64_t kUntouched = 0x5a5a5a5a5a5a5a5a;
  int64_t got = kUntouched;
  const bool ok = reports::ParseInt64(text, got);
  const std::optional<int64_t> want = ReferenceInt64(text);
  FUZZ_CHECK(ok == want.has_value(), "ParseInt64(" + Show(text) + ") returned " +
                                         (ok ? "true" : "false"));
  if (ok) {
    FUZZ_CHECK(got == *want, "ParseInt64(" + Show(text) + ") = " + std::to_string(got) +
                                 ", want " + std::to_string(*want));
  } else {
    FUZZ_CHECK(got == kUntouched, "failed ParseInt64(" + Show(text) + ") changed out");
  }
}

void CheckGet(const reports::QueryValues& query, std::string_view raw,
              const std::vector<Piece>& pieces, std::string_view name) {
  const std::optional<std::string> got = query.Get(name);
  const std::optional<std::string> want = Lookup(pieces, name);
  FUZZ_CHECK(got == want, "Get(" + Show(name) + ") on " + Show(raw) + " gave " +
                              (got ? Show(*got) : "nullopt") + ", want " +
                              (want ? Show(*want) : "nullopt"));
}

}  // namespace
}  // namespace tarvelin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvelin::fuzz;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const tarvelin::reports::QueryValues query(raw);
  const std::vector<Piece> pieces = SplitQuery(raw);

  for (std::string_view name : kFilterNames) CheckGet(query, raw, pieces, name);
  CheckGet(query, raw, pieces, "");
  // Names taken from the query itself: decoded ones must be found, raw ones
  // and near misses must not match a piece they do not decode to.
  size_t checked = 0;
  for (const Piece& p : pieces) {
    if (++checked > kMaxCheckedPieces) break;
    CheckGet(query, raw, pieces, p.raw_name);
    if (!p.name) continue;
    CheckGet(query, raw, pieces, *p.name);
    CheckGet(query, raw, pieces, *p.name + "x");
    if (!p.name->empty()) {
      CheckGet(query, raw, pieces, std::string_view(*p.name).substr(0, p.name->size() - 1));
    }
    CheckInt(p.value);
  }
  CheckInt(raw);
  return 0;
}
