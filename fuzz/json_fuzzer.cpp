// The input drives a tree of JsonWriter calls, then one envelope answer
// (reports::Write, Success or Failure). Every text written must be strict
// JSON that reads back to what went in, with each byte at which no valid
// UTF-8 character begins read as U+FFFD; "<", ">" and "&" are never escaped
// and U+2028 and U+2029 never stand raw. Envelope members must come out
// sorted bytewise by key, the last value put for a key winning.

#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "reports/case_report.h"
#include "reports/envelope.h"
#include "shared/json_writer.h"
#include "front/http_message.h"

namespace tarvelin::fuzz {
namespace {

// Deep enough for every shape the service writes, shallow enough that the
// reader's recursion stays small.
constexpr int kMaxDepth = 12;
// Budget for one WriteValue tree, whose root is at depth 0. Values above kMaxDepth count it down
// by one each, and a value may be an array or object only while the count stays above 0, so at
// most 399 containers arise, each with up to 5 items.
constexpr int kMaxNodes = 400;

// One JSON value, used both for what was written and for what Reader found. A field that doesn't
// belong to the kind must keep its default, since the comparison covers every field whatever the
// kind is.
struct Node {
  enum class Kind { kNull, kBool, kInt, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  int64_t number = 0;
  std::string text;
  std::vector<std::string> keys;  // objects only, one per item
  std::vector<Node> items;

  // Compares keys and items position by position, so member order counts and a key written twice
  // must be read twice.
  bool operator==(const Node&) const = default;
};

// Length of the valid UTF-8 character at the front of s, or 0. Decoded by the
// bit pattern of the lead byte alone; encoding the code point again and
// comparing lengths rules out overlong forms.
size_t RuneLength(std::string_view s) {
  // s must not be empty, as its first byte is read unchecked; both callers test for that first.
  // Example: E2 82 AC gives n = 3 and cp = 0x20AC, whose shortest form is 3 bytes, so the result
  // is 3. C0 80 gives n = 2 and cp = 0, whose shortest form is 1 byte, so the result is 0.
  const auto lead = static_cast<unsigned char>(s[0]);
  size_t n = 0;
  char32_t cp = 0;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) {
    n = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    n = 4;
    cp = lead & 0x07;
  } else {
    // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up can't begin a character.
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (c & 0x3F);
  }
  // Surrogates fit the three-byte pattern but are no characters: ED A0 80 decodes to 0xD800 and is
  // refused here. Four-byte forms can reach past 0x10FFFF, which is refused too.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  const size_t shortest = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  return shortest == n ? n : 0;
}

// s with each byte at which no valid character begins replaced by U+FFFD.
std::string Replaced(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const size_t n = RuneLength(s);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      // Drops one byte only, so that decoding resumes at the very next one. A cut-off E2 82
      // therefore becomes two U+FFFD, not one, and a valid character right after a bad byte is
      // kept.
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

// Appends cp in its shortest UTF-8 form. It doesn't check for surrogates or values above 0x10FFFF;
// Escape, its caller, has already refused lone surrogates and joined pairs. Example: 0x20AC takes
// the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A strict reader of JSON text (RFC 8259): one value, optional white space
// around tokens, strings of valid UTF-8 without raw control bytes, escapes
// only of the listed forms with surrogates in pairs. Numbers must be
// integers, the only kind the writer has.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Reads the whole text as one value. A half-filled node is dropped on failure, so the reading
  // methods may write to their output before they know that the rest is valid. Meant to be called
  // once per Reader, as pos_ isn't reset.
  std::optional<Node> Document() {
    Node n;
    SkipSpace();
    if (!Value(n, 0)) return std::nullopt;
    SkipSpace();
    if (pos_ != text_.size()) {
      Fail("text after the value");
      return std::nullopt;
    }
    return n;
  }

  const std::string& error() const { return error_; }
  // True when an escape stood for "<", ">" or "&".
  bool escaped_markup() const { return escaped_markup_; }

 private:
  // Records the reason with the current position and returns false, so that callers can write
  // "return Fail(...)". Callers mostly pass a false on without calling it again, which keeps the
  // innermost reason. Inside the class this name hides the free Fail that aborts.
  bool Fail(std::string_view why) {
    error_ = std::string(why) + " at byte " + std::to_string(pos_);
    return false;
  }

  bool AtEnd() const { return pos_ == text_.size(); }
  // Needs AtEnd() to be false, since the index is not checked.
  char Peek() const { return text_[pos_]; }

  void SkipSpace() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) {
      ++pos_;
    }
  }

  bool Consume(char c) {
    if (AtEnd() || Peek() != c) return false;
    ++pos_;
    return true;
  }

  bool Word(std::string_view word) {
    // Near the end of the text substr yields fewer bytes than asked for, so a cut-off word such as
    // "tru" compares unequal and no separate length check is needed.
    if (text_.substr(pos_, word.size()) != word) return Fail("bad literal");
    pos_ += word.size();
    return true;
  }

  bool Value(Node& out, int depth) {
    // WriteValue opens containers only below kMaxDepth, so its deepest values sit exactly at
    // kMaxDepth and pass here. Raising the writer's limit alone would make valid output fail.
    if (depth > kMaxDepth) return Fail("nested too deep");
    if (AtEnd()) return Fail("missing value");
    switch (Peek()) {
      case 'n':
        out.kind = Node::Kind::kNull;
        return Word("null");
      case 't':
        out.kind = Node::Kind::kBool;
        out.boolean = true;
        return Word("true");
      case 'f':
        out.kind = Node::Kind::kBool;
        return Word("false");
      case '"':
        out.kind = Node::Kind::kString;
        return String(out.text);
      case '[':
        out.kind = Node::Kind::kArray;
        return Items(out, depth, ']');
      case '{':
        out.kind = Node::Kind::kObject;
        return Items(out, depth, '}');
      // Any other byte goes to Integer, which reports "not a value" unless a digit or a minus sign
      // followed by a digit is there.
      default:
        out.kind = Node::Kind::kInt;
        return Integer(out.number);
    }
  }

  // The members of an object or the elements of an array, brackets included.
  bool Items(Node& out, int depth, char close) {
    // Value has only peeked at the opening bracket, so it is skipped here.
    ++pos_;
    SkipSpace();
    // An empty container is accepted only at this point. After a comma the loop demands another
    // member, so "[1,]" fails in Integer and an object with a trailing comma fails in String.
    if (Consume(close)) return true;
    for (;;) {
      SkipSpace();
      if (close == '}') {
        std::string key;
        if (!String(key)) return false;
        SkipSpace();
        if (!Consume(':')) return Fail("missing colon");
        SkipSpace();
        out.keys.push_back(std::move(key));
      }
      out.items.emplace_back();
      // The reference to the last item stays valid during the recursion, because the nested call
      // adds to that item's own vectors and not to out.items.
      if (!Value(out.items.back(), depth + 1)) return false;
      SkipSpace();
      if (Consume(close)) return true;
      if (!Consume(',')) return Fail("missing comma");
    }
  }

  bool Integer(int64_t& out) {
    const size_t begin = pos_;
    // The sign is optional, so the result is ignored. "-0" is accepted and reads as 0.
    Consume('-');
    if (AtEnd() || Peek() < '0' || Peek() > '9') return Fail("not a value");
    if (Consume('0')) {
      if (!AtEnd() && Peek() >= '0' && Peek() <= '9') return Fail("leading zero");
    } else {
      while (!AtEnd() && Peek() >= '0' && Peek() <= '9') ++pos_;
    }
    if (!AtEnd() && (Peek() == '.' || Peek() == 'e' || Peek() == 'E')) {
      return Fail("not an integer");
    }
    const char* end = text_.data() + pos_;
    const auto [ptr, ec] = std::from_chars(text_.data() + begin, end, out);
    // from_chars reports a value outside int64_t as an error instead of wrapping, so a number
    // written with too many digits can't pass by accident.
    if (ec != std::errc() || ptr != end) return Fail("integer out of range");
    return true;
  }

  bool Hex4(char32_t& out) {
    const char* begin = text_.data() + pos_;
    if (text_.size() - pos_ < 4) return Fail("short \\u escape");
    uint32_t v = 0;
    // For an unsigned type from_chars takes neither a sign nor a "0x" prefix, and it stops at the
    // first byte that is no hex digit. Reaching begin + 4 thus proves four digits, in either case.
    if (std::from_chars(begin, begin + 4, v, 16).ptr != begin + 4) return Fail("bad \\u escape");
    pos_ += 4;
    out = v;
    return true;
  }

  bool Escape(std::string& out) {
    if (AtEnd()) return Fail("cut-off escape");
    const char c = text_[pos_++];
    switch (c) {
      case '"': case '\\': case '/': out.push_back(c); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return Fail("unknown escape");
    }
    char32_t cp = 0;
    if (!Hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return Fail("lone low surrogate");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      char32_t low = 0;
      if (!Consume('\\') || !Consume('u') || !Hex4(low) || low < 0xDC00 || low > 0xDFFF) {
        return Fail("high surrogate without its pair");
      }
      // Each half carries ten bits. For D83D DE00: 0x3D << 10 is 0xF400, the low half adds 0x200,
      // and with 0x10000 the result is 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (cp == '<' || cp == '>' || cp == '&') escaped_markup_ = true;
    AppendUtf8(out, cp);
    return true;
  }

  bool String(std::string& out) {
    if (!Consume('"')) return Fail("not a string");
    for (;;) {
      if (AtEnd()) return Fail("unterminated string");
      // Taken as unsigned, because with a signed char the bytes from 0x80 up would be negative and
      // be refused below as control bytes.
      const auto c = static_cast<unsigned char>(Peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return Fail("raw control byte in string");
      if (c == '\\') {
        ++pos_;
        if (!Escape(out)) return false;
        continue;
      }
      const size_t n = RuneLength(text_.substr(pos_));
      // Refused rather than replaced: the writer must already have put U+FFFD in place of bad
      // bytes, and a lenient reader would hide it if it had not.
      if (n == 0) return Fail("invalid UTF-8");
      out.append(text_.substr(pos_, n));
      pos_ += n;
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::string error_;
  bool escaped_markup_ = false;
};

// Reads text as JSON and checks it against want, and the escaping rules.
void CheckReadsBack(std::string_view text, const Node& want, std::string_view what) {
  Reader reader(text);
  const std::optional<Node> got = reader.Document();
  FUZZ_CHECK(got.has_value(), std::string(what) + " is no strict JSON (" + reader.error() +
                                  "): " + Show(text));
  // Dereferencing got relies on the check before it, since a failed check aborts.
  FUZZ_CHECK(*got == want, std::string(what) + " reads back differently: " + Show(text));
  // An escaped "<" decodes to the same text as a raw one, so the comparison above can't tell them
  // apart and the reader's flag is needed. The raw search for U+2028 and U+2029 below exists for
  // the same reason.
  FUZZ_CHECK(!reader.escaped_markup(), std::string(what) + " escapes markup: " + Show(text));
  FUZZ_CHECK(text.find("\xE2\x80\xA8") == std::string_view::npos &&
                 text.find("\xE2\x80\xA9") == std::string_view::npos,
             std::string(what) + " holds a raw line separator: " + Show(text));
}

// Builds the expected string from the raw input, with bad bytes already replaced as the output
// must show them.
Node StringNode(std::string_view raw) {
  Node n;
  n.kind = Node::Kind::kString;
  n.text = Replaced(raw);
  return n;
}

Node IntNode(int64_t v) {
  Node n;
  n.kind = Node::Kind::kInt;
  n.number = v;
  return n;
}

// Writes one value chosen by the input and returns what reading it must give.
Node WriteValue(FuzzedDataProvider& in, JsonWriter& w, int depth, int& budget) {
  Node n;
  // The depth test comes first, so values at kMaxDepth don't use up budget. Without nest the range
  // ends at 3, which leaves out arrays and objects. Once the input runs out, the provider returns
  // the lowest value of each range, so the rest becomes nulls and empty containers.
  const bool nest = depth < kMaxDepth && --budget > 0;
  switch (in.ConsumeIntegralInRange(0, nest ? 5 : 3)) {
    case 0:
      w.Null();
      break;
    case 1:
      n.kind = Node::Kind::kBool;
      n.boolean = in.ConsumeBool();
      w.Bool(n.boolean);
      break;
    case 2:
      n = IntNode(in.ConsumeIntegral<int64_t>());
      w.Int(n.number);
      break;
    case 3: {
      const std::string s = in.ConsumeRandomLengthString(64);
      n = StringNode(s);
      w.String(s);
      break;
    }
    case 4: {
      n.kind = Node::Kind::kArray;
      w.BeginArray();
      for (int i = in.ConsumeIntegralInRange(0, 5); i > 0; --i) {
        n.items.push_back(WriteValue(in, w, depth + 1, budget));
      }
      w.EndArray();
      break;
    }
    default: {
      n.kind = Node::Kind::kObject;
      w.BeginObject();
      for (int i = in.ConsumeIntegralInRange(0, 5); i > 0; --i) {
        const std::string key = in.ConsumeRandomLengthString(32);
        // Keys go out in input order and may repeat; unlike an envelope, the expected node keeps
        // both duplicates and order.
        w.Key(key);
        n.keys.push_back(Replaced(key));
        n.items.push_back(WriteValue(in, w, depth + 1, budget));
      }
      w.EndObject();
    }
  }
  return n;
}

// Storage for what an envelope points at: it holds views and pointers only.
struct Owned {
  // Deques, because adding at the end leaves references to earlier elements valid. In a vector,
  // growth would move short strings and leave the views into them dangling.
  std::deque<std::string> texts;
  std::deque<reports::CaseSummary> summaries;
  std::deque<std::vector<reports::CaseReportRow>> lists;

  std::string_view Text(FuzzedDataProvider& in, size_t max_length) {
    return texts.emplace_back(in.ConsumeRandomLengthString(max_length));
  }
};

Node SummaryNode(const reports::CaseSummary& s) {
  Node n;
  n.kind = Node::Kind::kObject;
  // The order here must match the order in which the members are written, as Node compares keys by
  // position. The same holds for RowNode.
  n.keys = {"total_cases", "completed_cases", "canceled_cases", "pending_cases"};
  n.items = {IntNode(s.total_cases), IntNode(s.completed_cases), IntNode(s.canceled_cases),
             IntNode(s.pending_cases)};
  return n;
}

Node RowNode(const reports::CaseReportRow& r) {
  Node n;
  n.kind = Node::Kind::kObject;
  n.keys = {"case_id",       "case_no",        "reported_at",   "status",     "case_service_code",
            "customer_name", "customer_phone", "vehicle_label", "partner_ref"};
  n.items = {IntNode(r.case_id),           StringNode(r.case_no),        StringNode(r.reported_at),
             StringNode(r.status),        StringNode(r.case_service_code), StringNode(r.customer_name),
             StringNode(r.customer_phone), StringNode(r.vehicle_label),  StringNode(r.partner_ref)};
  return n;
}

// One member value chosen by the input, and what reading it must give.
std::pair<reports::Value, Node> MakeValue(FuzzedDataProvider& in, Owned& owned) {
  // Starts as kNull, which is already the right expectation for the null value and for both null
  // pointers.
  Node n;
  switch (in.ConsumeIntegralInRange(0, 6)) {
    case 0:
      return {nullptr, n};
    case 1: {
      n.kind = Node::Kind::kBool;
      n.boolean = in.ConsumeBool();
      return {n.boolean, n};
    }
    case 2: {
      const auto v = in.ConsumeIntegral<int64_t>();
      return {v, IntNode(v)};
    }
    case 3: {
      const std::string_view s = owned.Text(in, 64);
      return {s, StringNode(s)};
    }
    case 4: {
      reports::CaseSummary& s = owned.summaries.emplace_back();
      // A braced list is evaluated from left to right, so the same input always gives the same
      // four numbers.
      s = {in.ConsumeIntegral<int64_t>(), in.ConsumeIntegral<int64_t>(),
           in.ConsumeIntegral<int64_t>(), in.ConsumeIntegral<int64_t>()};
      return {&s, SummaryNode(s)};
    }
    case 5: {
      std::vector<reports::CaseReportRow>& rows = owned.lists.emplace_back();
      n.kind = Node::Kind::kArray;
      for (int i = in.ConsumeIntegralInRange(0, 3); i > 0; --i) {
        // This reference holds only until the next emplace_back on rows. The returned pointer is
        // to the vector itself, which stays put in its deque.
        reports::CaseReportRow& r = rows.emplace_back();
        r.case_id = in.ConsumeIntegral<int64_t>();
        for (std::string_view* field :
             {&r.case_no, &r.reported_at, &r.status, &r.case_service_code, &r.customer_name,
              &r.customer_phone, &r.vehicle_label, &r.partner_ref}) {
          *field = owned.Text(in, 24);
        }
        n.items.push_back(RowNode(r));
      }
      return {&rows, n};
    }
    default:
      // A null record or list pointer is written as null.
      if (in.ConsumeBool()) return {static_cast<const reports::CaseSummary*>(nullptr), n};
      return {static_cast<const std::vector<reports::CaseReportRow>*>(nullptr), n};
  }
}

// The members an envelope must hold, by raw key: a key put again keeps its
// place and takes the new value.
class ExpectedEnvelope {
 public:
  void Put(std::string_view key, Node value) {
    auto it = members_.find(std::string(key));
    if (it != members_.end()) {
      it->second = std::move(value);
    } else {
      members_.emplace(key, std::move(value));
    }
  }

  // The object the body must hold; std::map orders keys bytewise.
  Node Object() const {
    Node n;
    n.kind = Node::Kind::kObject;
    for (const auto& [key, value] : members_) {
      // Replacement comes after sorting and merging by raw key. The keys FE and FF thus stay two
      // members, in that order, though both read back as U+FFFD.
      n.keys.push_back(Replaced(key));
      n.items.push_back(value);
    }
    return n;
  }

 private:
  // std::string compares its bytes as unsigned, so keys that begin with a byte from 0x80 up come
  // after all ASCII ones.
  std::map<std::string, Node> members_;
};

constexpr std::string_view kEnvelopeKeys[] = {"ok",    "message", "data",  "rows",
                                              "total", "page",    "limit", "error"};

std::string_view Key(FuzzedDataProvider& in, Owned& owned) {
  // Drawing often from a short list makes repeated keys likely, including "ok" and "message",
  // which Success and Failure set themselves.
  if (in.ConsumeBool()) return in.PickValueInArray(kEnvelopeKeys);
  return owned.Text(in, 16);
}

void CheckEnvelope(FuzzedDataProvider& in) {
  // Must outlive the Write, Success or Failure call below, since the values passed there point
  // into it.
  Owned owned;
  ExpectedEnvelope want;
  front::Response res;
  // The response starts out used: the old type and body must be replaced, while the unrelated
  // header must survive. The checks at the end count on exactly these two headers.
  res.Set("Content-Type", "text/plain");
  res.Set("X-Request-Id", "42");
  res.body = "stale";
  unsigned want_status = 0;

  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0: {
      reports::Envelope e;
      for (int i = in.ConsumeIntegralInRange(0, 10); i > 0; --i) {
        const std::string_view key = Key(in, owned);
        auto [value, node] = MakeValue(in, owned);
        e.Put(key, value);
        want.Put(key, std::move(node));
      }
      want_status = in.ConsumeIntegralInRange(100u, 599u);
      reports::Write(res, want_status, e);
      break;
    }
    // Taken for both 1 and 2. The expectation puts "ok" and "message" first and then the two extra
    // members, so an extra member with one of those keys wins, and key2 wins over an equal key1.
    default: {
      const bool ok = in.ConsumeBool();
      const std::string_view message = owned.Text(in, 64);
      const std::string_view key1 = Key(in, owned);
      auto [value1, node1] = MakeValue(in, owned);
      const std::string_view key2 = Key(in, owned);
      auto [value2, node2] = MakeValue(in, owned);
      Node ok_node;
      ok_node.kind = Node::Kind::kBool;
      ok_node.boolean = ok;
      want.Put("ok", ok_node);
      want.Put("message", StringNode(message));
      want.Put(key1, std::move(node1));
      want.Put(key2, std::move(node2));
      // Success takes no status argument, so 200 is expected from it.
      want_status = ok ? 200 : in.ConsumeIntegralInRange(400u, 599u);
      if (ok) {
        reports::Success(res, message, {{key1, value1}, {key2, value2}});
      } else {
        reports::Failure(res, want_status, message, {{key1, value1}, {key2, value2}});
      }
    }
  }

  FUZZ_CHECK(res.status == want_status, "status " + std::to_string(res.status));
  const std::string* type = res.Get("Content-Type");
  FUZZ_CHECK(type != nullptr && *type == "application/json; charset=utf-8",
             "Content-Type " + (type ? Show(*type) : "missing"));
  FUZZ_CHECK(res.headers.size() == 2 && res.Get("X-Request-Id") != nullptr,
             "headers other than Content-Type changed");
  FUZZ_CHECK(!res.body.empty() && res.body.back() == '\n', "body without its line feed");
  // The line feed is cut off before reading. The check above also rules out an empty body, for
  // which size() - 1 would wrap around.
  CheckReadsBack(std::string_view(res.body).substr(0, res.body.size() - 1), want.Object(),
                 "envelope body");
}

}  // namespace
}  // namespace tarvelin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvelin::fuzz;
  // Both checks draw on this one provider, so the envelope is built from what the tree left over.
  // With empty input the tree is a single null, and the envelope has no members and status 100.
  FuzzedDataProvider in(data, size);
  std::string text;
  tarvelin::JsonWriter writer(text);
  int budget = kMaxNodes;
  const Node want = WriteValue(in, writer, 0, budget);
  CheckReadsBack(text, want, "writer output");
  CheckEnvelope(in);
  return 0;
}
