/*
 * Parses log lines as JSON with Python's json module, so that the tests judge them by an
 * independent parser. The lines and the script go into a temporary directory, python3 reads the
 * lines on standard input, and its answers come back through a pipe, one for each line in the same
 * order. Keys, values and error texts travel as hex, so no space, colon or newline inside them can
 * break the answer's format. Problems are reported as non-fatal test failures.
 */
#include "json_lines.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tarvelin::testing {

namespace {

// Reads lines on standard input and writes one line for each: "ok" and its
// members as hex(key):type:hex(value), or "error" and hex(why).
constexpr const char* kParser = R"PY(
import json, sys
def pairs(ps):
    d = {}
    for k, v in ps:
        if k in d: raise ValueError('repeated key ' + k)
        d[k] = v
    return d
def constant(c): raise ValueError('not JSON: ' + c)
def member(k, v):
    if isinstance(v, str): t, x = 's', v
    elif isinstance(v, bool): t, x = 'b', json.dumps(v)
    elif isinstance(v, (int, float)): t, x = 'n', json.dumps(v)
    elif v is None: t, x = 'z', 'null'
    else: t, x = 'o', json.dumps(v)
    return k.encode().hex() + ':' + t + ':' + x.encode().hex()
for raw in sys.stdin.buffer.read().split(b'\n')[:-1]:
    try:
        o = json.loads(raw.decode('utf-8'), object_pairs_hook=pairs, parse_constant=constant)
        if not isinstance(o, dict): raise ValueError('not an object')
        print(' '.join(['ok'] + [member(k, v) for k, v in o.items()]))
    except Exception as e:
        print('error ' + str(e).encode().hex())
)PY";

// Undoes the script's hex() two digits at a time: "6f6b" gives "ok", and an empty string stays
// empty.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The letters are those that member() in the script writes, so the two must change together. 'o',
// an array or a nested object, falls to the default, and its value stays JSON text.
JsonValue::Type TypeOf(char t) {
  switch (t) {
    case 's':
      return JsonValue::kString;
    case 'n':
      return JsonValue::kNumber;
    case 'b':
      return JsonValue::kBool;
    case 'z':
      return JsonValue::kNull;
    default:
      return JsonValue::kOther;
  }
}

// One line of the parser's answer, for the log line it read.
std::optional<JsonObject> ReadAnswer(const std::string& answer, const std::string& line) {
  std::istringstream words(answer);
  std::string word;
  words >> word;
  if (word != "ok") {
    words >> word;
    ADD_FAILURE() << "not a JSON object (" << Unhex(word) << "): " << line;
    return std::nullopt;
  }
  JsonObject object;
  while (words >> word) {
    // Hex has no colon, so the first two are the separators. In "6f6b:b:74727565" a is 4 and b is
    // 6, which gives key "ok", type 'b' and value "true". An empty value still leaves both colons.
    const size_t a = word.find(':');
    const size_t b = word.find(':', a + 1);
    object[Unhex(word.substr(0, a))] = {TypeOf(word[a + 1]), Unhex(word.substr(b + 1))};
  }
  return object;
}

}  // namespace

// Result i belongs to lines[i], and is nullopt where that line is no JSON object. A line must not
// contain a newline itself, or the script would count it as two.
std::vector<std::optional<JsonObject>> ParseJsonLines(const std::vector<std::string>& lines) {
  // An array and not a pointer to a literal, because mkdtemp writes the final name over the X's.
  char dir[] = "/tmp/tarvelin-json-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return {};
  }
  const std::string in = std::string(dir) + "/lines", script = std::string(dir) + "/parse.py";
  {
    // Both streams are closed by the end of this block, so the files are complete before python3
    // opens them.
    std::ofstream(script) << kParser;
    std::ofstream out(in, std::ios::binary);
    for (const std::string& l : lines) out << l << '\n';
  }
  const std::string cmd = "python3 '" + script + "' < '" + in + "'";
  std::vector<std::optional<JsonObject>> out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::string answer;
    char buf[65536];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) answer.append(buf, n);
    // The script catches the errors of single lines, so a bad line does not cause a non-zero
    // status; that means python3 itself failed.
    EXPECT_EQ(::pclose(p), 0) << "python3 failed";
    std::istringstream answers(answer);
    std::string a;
    // The size check keeps lines[out.size()] in range should more answers than lines arrive.
    while (std::getline(answers, a) && out.size() < lines.size()) {
      out.push_back(ReadAnswer(a, lines[out.size()]));
    }
  }
  // Also catches a failed popen, which leaves `out` empty.
  EXPECT_EQ(out.size(), lines.size()) << "python3 did not read every line";
  // The files go first, since rmdir removes only an empty directory.
  std::remove(in.c_str());
  std::remove(script.c_str());
  ::rmdir(dir);
  return out;
}

}  // namespace tarvelin::testing
