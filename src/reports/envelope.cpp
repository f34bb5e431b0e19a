#include "reports/envelope.h"

#include <algorithm>
#include <string>

namespace tarvelin::response {

namespace {

constexpr std::string_view kContentType = "application/json; charset=utf-8";

Envelope MakeEnvelope(bool ok, std::string_view message, Extra extra) {
  Envelope e;
  e.Put("ok", ok);
  e.Put("message", message);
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
    void operator()(const Record& r) const { r.write(w, r.data); }
  };
  std::visit(Visitor{w}, v_);
}

void Envelope::Put(std::string_view key, Value value) {
  for (auto& [k, v] : members_) {
    if (k == key) {
      v = value;
      return;
    }
  }
  members_.emplace_back(key, value);
}

void Envelope::WriteTo(JsonWriter& w) const {
  // Members in bytewise key order; string_view compares as unsigned bytes.
  std::vector<const std::pair<std::string_view, Value>*> order;
  order.reserve(members_.size());
  for (const auto& m : members_) order.push_back(&m);
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
  w.BeginObject();
  for (const auto* m : order) {
    w.Key(m->first);
    m->second.WriteTo(w);
  }
  w.EndObject();
}

void Write(Response& w, unsigned status, const Envelope& payload) {
  w.Set("Content-Type", kContentType);
  w.status = status;
  w.body.clear();
  JsonWriter out(w.body);
  payload.WriteTo(out);
  w.body.push_back('\n');
}

void Success(Response& w, std::string_view message, Extra extra) {
  Write(w, 200, MakeEnvelope(true, message, extra));
}

void Failure(Response& w, unsigned status, std::string_view message, Extra extra) {
  Write(w, status, MakeEnvelope(false, message, extra));
}

}  // namespace tarvelin::response
