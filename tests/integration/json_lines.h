#pragma once
// Log lines read by a real JSON parser: python3's json module, strict (each
// line one object, UTF-8 only, no repeated key, no NaN), for the tests of
// the json log format.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvelin::testing {

// One member's value: its JSON type and, for a string, its decoded text;
// for any other value, its JSON text as python writes it back ("200",
// "1.31", "true", "null").
struct JsonValue {
  enum Type { kString, kNumber, kBool, kNull, kOther } type = kOther;
  std::string text;

  bool operator==(const JsonValue&) const = default;
};

using JsonObject = std::map<std::string, JsonValue>;

inline JsonValue JsonText(std::string s) { return {JsonValue::kString, std::move(s)}; }
inline JsonValue JsonNumber(std::string s) { return {JsonValue::kNumber, std::move(s)}; }

// Parses every line; a line that is not one JSON object fails the test,
// naming it, and comes back as nullopt.
std::vector<std::optional<JsonObject>> ParseJsonLines(const std::vector<std::string>& lines);

}  // namespace tarvelin::testing
