/*
 * Turns JSON text into boost values and back for the templates that map records, and edits or
 * counts arrays as text. Decoding goes through parse, or parseFirst where more may follow, before
 * the value is matched to a type; encoding ends in serialize, after sortedCopy has ordered the
 * keys of free-form values. The array helpers build no values, so a long stored list can grow or
 * be measured cheaply.
 */
#include "internal/base/json.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>

namespace velmor::base::json::detail {

// Boost objects keep insertion order and are written in it, so inserting the keys sorted into a
// new object fixes the output at each depth: {"b":1,"a":2} becomes {"a":2,"b":1}. Pointers are
// sorted so that the members are not copied twice.
Value sortedCopy(const Value& v) {
  if (v.is_array()) {
    boost::json::array a;
    for (const auto& item : v.get_array()) a.push_back(sortedCopy(item));
    return a;
  }
  if (!v.is_object()) return v;
  std::vector<const boost::json::key_value_pair*> items;
  for (const auto& kv : v.get_object()) items.push_back(&kv);
  std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  boost::json::object o;
  for (const auto* kv : items) o[kv->key()] = sortedCopy(kv->value());
  return o;
}

std::string typeError(const Value& v, std::string_view want) {
  const char* kind = "value";
  switch (v.kind()) {
    case boost::json::kind::null: kind = "null"; break;
    case boost::json::kind::bool_: kind = "bool"; break;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: kind = "number"; break;
    case boost::json::kind::string: kind = "string"; break;
    case boost::json::kind::array: kind = "array"; break;
    case boost::json::kind::object: kind = "object"; break;
  }
  return "json: cannot unmarshal " + std::string(kind) + " into " + std::string(want);
}

Result<Value> parse(std::string_view text) {
  boost::system::error_code ec;
  Value v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  // Blank input also sets ec; it is tested first to get a message of its own.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return fail("unexpected end of JSON input");
  }
  if (ec) return fail("json: " + ec.message());
  return v;
}

Result<Value> parseFirst(std::string_view text) {
  boost::json::stream_parser p;
  boost::system::error_code ec;
  p.write_some(text.data(), text.size(), ec);
  // A bare number such as 12 has no end of its own, so the parser is not done until finish says
  // that no more text comes. An array cut short fails there.
  if (!ec && !p.done()) p.finish(ec);
  if (ec || !p.done()) return fail(ec ? "json: " + ec.message() : "unexpected end of JSON input");
  return p.release();
}

std::string serialize(const Value& v, const EncodeOptions& options) {
  std::string raw = boost::json::serialize(v);
  // Outside strings JSON has none of these characters, so replacing them
  // in the whole text only touches string contents. Most texts have none,
  // and large ones (client lists) are written often.
  const std::string_view special = options.escapeHTML ? std::string_view("<>&\xE2") : std::string_view("\xE2");
  size_t next = raw.find_first_of(special);
  if (next == std::string::npos) return raw;
  std::string out;
  out.reserve(raw.size() + 16);
  size_t done = 0;
  for (; next != std::string::npos; next = raw.find_first_of(special, next)) {
    out.append(raw, done, next - done);
    char c = raw[next];
    if (c == '<' || c == '>' || c == '&') {
      out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
      next += 1;
    } else if (next + 2 < raw.size() && raw[next + 1] == '\x80' && (raw[next + 2] == '\xA8' || raw[next + 2] == '\xA9')) {
      // U+2028 and U+2029 end lines in JavaScript source.
      out += raw[next + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      next += 3;
    } else {
      // E2 starts many other three-byte characters, so without a match on the next two bytes it is
      // copied as it is.
      out += c;
      next += 1;
    }
    done = next;
  }
  out.append(raw, done);
  return out;
}

}  // namespace velmor::base::json::detail

namespace velmor::base::json {

bool appendToArrayInPlace(std::string& arrayText, std::string_view element) {
  constexpr std::string_view kSpace = " \t\r\n";
  const size_t close = arrayText.find_last_not_of(kSpace);
  const size_t open = arrayText.find_first_not_of(kSpace);
  // The checks come before the first change, so a refusal leaves the text as it was. Only the
  // outer brackets are looked at, so the text between them and element must already be valid JSON.
  if (close == std::string::npos || arrayText[close] != ']' || arrayText[open] != '[') return false;
  // Finds what precedes the closing bracket: in "[1, 2] " that is the 2, so a comma is needed and
  // adding 3 gives "[1, 2,3]"; in "[ ]" it is the opening bracket itself, so none is.
  const size_t last = arrayText.find_last_not_of(kSpace, close - 1);
  arrayText.resize(close);
  if (last != open) arrayText += ',';
  arrayText += element;
  arrayText += ']';
  return true;
}

std::optional<std::string> appendToArray(std::string_view arrayText, std::string_view element) {
  std::string out;
  out.reserve(arrayText.size() + element.size() + 2);
  out = arrayText;
  if (!appendToArrayInPlace(out, element)) return std::nullopt;
  return out;
}

}  // namespace velmor::base::json

namespace velmor::base::json {

namespace {

// The events of a parse that counts the elements of the outermost array
// and keeps nothing else.
struct ArrayCounter {
  // The parser reads these limits from its handler; the largest value leaves sizes unbounded.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  using ec_t = boost::system::error_code;
  using sv = boost::json::string_view;

  int depth = 0;
  bool rootIsArray = false;
  std::size_t count = 0;

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_array_begin(ec_t&) {
    if (depth++ == 0) rootIsArray = true;
    return true;
  }
  bool on_array_end(std::size_t n, ec_t&) {
    // Inner arrays end at a depth above 0 and are passed over: for [[1,2,3],4] the inner 3 is
    // ignored and the outer 2 kept.
    if (--depth == 0) count = n;
    return true;
  }
  bool on_object_begin(ec_t&) {
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t, ec_t&) {
    --depth;
    return true;
  }
  bool on_string_part(sv, std::size_t, ec_t&) { return true; }
  bool on_string(sv, std::size_t, ec_t&) { return true; }
  bool on_key_part(sv, std::size_t, ec_t&) { return true; }
  bool on_key(sv, std::size_t, ec_t&) { return true; }
  bool on_number_part(sv, ec_t&) { return true; }
  bool on_int64(std::int64_t, sv, ec_t&) { return true; }
  bool on_uint64(std::uint64_t, sv, ec_t&) { return true; }
  bool on_double(double, sv, ec_t&) { return true; }
  bool on_bool(bool, ec_t&) { return true; }
  bool on_null(ec_t&) { return true; }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }
};

}  // namespace

std::optional<std::size_t> arrayLength(std::string_view text) {
  boost::json::basic_parser<ArrayCounter> parser(boost::json::parse_options{});
  boost::system::error_code ec;
  // The false says that no more text follows, so an array cut short is an error rather than a wait
  // for the rest.
  parser.write_some(false, text.data(), text.size(), ec);
  if (ec || !parser.done() || !parser.handler().rootIsArray) return std::nullopt;
  return parser.handler().count;
}

}  // namespace velmor::base::json
