#pragma once
// The JSON answers of the service: every handler that writes a body of its
// own (the health route and the case-report endpoints) goes through JSON,
// Success or Error. The envelope holds views and pointers only; the caller's
// data must outlive the call, which writes the whole body before returning.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "reports/case_report.h"
#include "front/http_message.h"

namespace tarvelin::response {

// One member value. A null record or list pointer is written as null; an
// empty list as [].
using Value = std::variant<std::nullptr_t, bool, int64_t, std::string_view,
                           const CaseSummary*,
                           const std::vector<CaseReportRow>*>;

// The caller's extra members, e.g. {{"time", now}, {"rows", &result.rows}}.
using Extra = std::initializer_list<std::pair<std::string_view, Value>>;

// A JSON object whose members are written sorted bytewise by key. Lives on
// the caller's stack and never allocates.
class Envelope {
 public:
  // More than the service ever uses (six for a case list).
  static constexpr size_t kMaxMembers = 8;
  using Member = std::pair<std::string_view, Value>;

  // Sets the member key, replacing an earlier one of the same key. A new key
  // beyond kMaxMembers makes the envelope unwritable (see JSON).
  void Put(std::string_view key, Value value);

  size_t size() const { return size_; }
  const Member& operator[](size_t i) const { return members_[i]; }
  bool overflowed() const { return overflowed_; }

 private:
  std::array<Member, kMaxMembers> members_;
  size_t size_ = 0;
  bool overflowed_ = false;
};

// Sets "Content-Type" to "application/json; charset=utf-8" (other headers
// stay), the status, and the body to the compact JSON text of payload and
// one line feed. An overflowed envelope cannot be encoded: its body is empty.
void WriteJson(Response& w, unsigned status, const Envelope& payload);

// Status 200 with "ok": true, "message": message and the extra members; an
// extra "ok" or "message" replaces the base member.
void Success(Response& w, std::string_view message, Extra extra = {});

// As Success, with "ok": false and the given status.
void Failure(Response& w, unsigned status, std::string_view message,
           Extra extra = {});

}  // namespace tarvelin::response
