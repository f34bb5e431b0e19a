#pragma once
// The JSON answers of the service. Every route that writes a body of its own
// (the health route and the case-report endpoints) goes through Write,
// Success or Failure. Values are views: the caller's data must outlive the
// call, which writes the whole body before returning.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "front/http_message.h"
#include "shared/json_writer.h"

namespace tarvelin::reports {

// One member value: null, a boolean, an integer, a text, or a record of any
// type that has a `WriteJson(JsonWriter&, const T&)` of its own. A null
// record pointer is written as null.
class Value {
 public:
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int64_t n) : v_(n) {}
  Value(std::string_view s) : v_(s) {}
  Value(const char* s) : v_(std::string_view(s)) {}
  Value(const std::string& s) : v_(std::string_view(s)) {}
  template <class T>
  Value(const T* record) {
    if (record == nullptr) return;
    v_ = Record{record,
                [](JsonWriter& w, const void* r) { WriteJson(w, *static_cast<const T*>(r)); }};
  }

  void WriteTo(JsonWriter& w) const;

 private:
  struct Record {
    const void* data;
    void (*write)(JsonWriter&, const void*);
  };
  std::variant<std::nullptr_t, bool, int64_t, std::string_view, Record> v_;
};

// The caller's extra members, e.g. {{"time", now}, {"rows", &result.rows}}.
using Extra = std::initializer_list<std::pair<std::string_view, Value>>;

// A JSON object whose members are written sorted bytewise by key.
class Envelope {
 public:
  Envelope() = default;
  // Room for `members` members without growing.
  explicit Envelope(size_t members) { members_.reserve(members); }

  // Sets the member key, replacing an earlier one of the same key.
  void Put(std::string_view key, Value value);
  void WriteTo(JsonWriter& w) const;

 private:
  std::vector<std::pair<std::string_view, Value>> members_;
};

// Sets "Content-Type" to "application/json; charset=utf-8" (other headers
// stay), the status, and the body to the compact JSON text of payload and
// one line feed.
void Write(front::Response& w, unsigned status, const Envelope& payload);

// Status 200 with "ok": true, "message": message and the extra members; an
// extra "ok" or "message" replaces the base member.
void Success(front::Response& w, std::string_view message, Extra extra = {});

// As Success, with "ok": false and the given status.
void Failure(front::Response& w, unsigned status, std::string_view message, Extra extra = {});

}  // namespace tarvelin::reports
