#pragma once
// A streaming writer of compact JSON text that appends to one caller-owned
// string. It places the commas and escapes texts; the caller is responsible
// for calling the members in a well-formed order (a Key before each member
// value of an object, matching Begin/End pairs). Used by the envelope of
// the answers and the records they carry; safe for any number of writers on
// separate strings.

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvelin {

// Appends s as a JSON string, quotes included. Bytes are copied as they are
// except: '"' and '\' get a backslash; 0x08 0x0C 0x0A 0x0D 0x09 become \b \f
// \n \r \t; other bytes below 0x20 become \u00xx (lowercase hex); each byte
// at which no valid UTF-8 character begins becomes \ufffd, and decoding goes
// on at the next byte; U+2028 and U+2029 become \u2028 and \u2029.
void AppendJsonString(std::string& out, std::string_view s);

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The name of the next object member; its value follows with one call.
  void Key(std::string_view name);

  void String(std::string_view s);
  void Int(int64_t v);
  void Bool(bool b);
  void Null();

 private:
  // Writes the comma that separates this element from the one before it.
  void Separate() {
    if (need_comma_) out_.push_back(',');
  }

  std::string& out_;
  // True after a complete value, false right after an opening bracket or a key.
  bool need_comma_ = false;
};

}  // namespace tarvelin
