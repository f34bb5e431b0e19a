/*
 * Builds a JSON object from key and value pairs and writes it as a response body. Success and
 * Failure differ only in the flag and status they hand on: both go through MakeEnvelope, then
 * Write. Put keeps the members sorted as they arrive, so writing is a plain walk over them.
 */
#include "reports/envelope.h"

#include <algorithm>
#include <string>

namespace tarvelin::reports {

namespace {

constexpr std::string_view kContentType = "application/json; charset=utf-8";

Envelope MakeEnvelope(bool ok, std::string_view message, Extra extra) {
  Envelope e(extra.size() + 2);
  e.Put("ok", ok);
  e.Put("message", message);
  // The extras come after the base members because Put lets the later value win. With an extra
  // "rows", the keys come out as message, ok, rows.
  for (const auto& [key, value] : extra) e.Put(key, value);
  return e;
}

}  // namespace

void Value::WriteTo(JsonWriter& w) const {
  struct Visitor {
    JsonWriter& w;
    void operator()(std::nullptr_t) const { w.Null(); }
    void operator()(bool b) const { w.Bool(b); }
    void operator()(int64_t n) const { w.Int(n); }
    void operator()(std::string_view s) const { w.String(s); }
    // The record's type is known only to the function stored beside its pointer, which casts it
    // back.
    void operator()(const Record& r) const { r.write(w, r.data); }
  };
  std::visit(Visitor{w}, v_);
}

void Envelope::Put(std::string_view key, Value value) {
  // Members stay in bytewise key order (string_view compares as unsigned
  // bytes), which is the order they are written in.
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const auto& m, std::string_view k) { return m.first < k; });
  if (it != members_.end() && it->first == key) {
    it->second = value;
    return;
  }
  members_.emplace(it, key, value);
}

void Envelope::WriteTo(JsonWriter& w) const {
  w.BeginObject();
  for (const auto& [key, value] : members_) {
    w.Key(key);
    value.WriteTo(w);
  }
  w.EndObject();
}

void Write(front::Response& w, unsigned status, const Envelope& payload) {
  w.Set("Content-Type", kContentType);
  w.status = status;
  // Drops any body set earlier, so the response holds this payload alone.
  w.body.clear();
  JsonWriter out(w.body);
  payload.WriteTo(out);
  w.body.push_back('\n');
}

void Success(front::Response& w, std::string_view message, Extra extra) {
  Write(w, 200, MakeEnvelope(true, message, extra));
}

void Failure(front::Response& w, unsigned status, std::string_view message, Extra extra) {
  Write(w, status, MakeEnvelope(false, message, extra));
}

}  // namespace tarvelin::reports
