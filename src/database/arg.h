#pragma once
// A value bound to one "?" placeholder: integers travel as signed 64-bit,
// texts as strings. Values are never spliced into statement text.
//
// A text is held once however often it is bound: a keyword's LIKE pattern
// binds five times, and twice over when the page carries its count, so
// copies of it would make a long keyword cost ten times its size while its
// request waits. Copies of a Text share one immutable string.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tarvelin::database {

class Text {
 public:
  Text(std::string s)  // NOLINT: implicit, so that a string binds as a text
      : s_(std::make_shared<const std::string>(std::move(s))) {}
  Text(const char* s) : Text(std::string(s)) {}  // NOLINT: implicit likewise

  const std::string& str() const { return *s_; }

  friend bool operator==(const Text& a, const Text& b) { return *a.s_ == *b.s_; }

 private:
  std::shared_ptr<const std::string> s_;
};

using Arg = std::variant<int64_t, Text>;

}  // namespace tarvelin::database
