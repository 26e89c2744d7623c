/*
 * Pins down the JSON encoder, the decoder and the array-append helper using two small structs that
 * list their own fields. Encode tests compare whole strings, so key order, omission and escaping
 * are fixed to the byte. Decode tests read text back into the same structs, strictly or leniently,
 * and the round trip joins both directions.
 */
#include "internal/base/json.hpp"

#include <gtest/gtest.h>

namespace velmor::base::json {
namespace {

struct Inner {
  std::string code;
  static constexpr auto jsonFields() { return std::tuple{field("code", &Inner::code)}; }
};

struct Sample {
  std::string name;
  bool enabled = false;
  int port = 0;
  std::uint16_t small = 0;
  std::vector<std::string> tags;
  std::map<std::string, Inner> byName;
  std::optional<Inner> extra;
  std::string note;

  // The tuple's order is the key order the encode tests expect. Without OmitEmpty a field is
  // written even at its zero value, as enabled is when false; with it, small disappears at 0.
  static constexpr auto jsonFields() {
    return std::tuple{field("name", &Sample::name),
                      field("enabled", &Sample::enabled),
                      field("port", &Sample::port),
                      field("small", &Sample::small, OmitEmpty),
                      field("tags", &Sample::tags, OmitEmpty),
                      field("by_name", &Sample::byName),
                      field("extra", &Sample::extra, OmitEmpty),
                      field("note", &Sample::note, OmitEmpty)};
  }
};

TEST(JsonEncode, KeysInDeclarationOrderMapsSortedEmptyOmitted) {
  Sample s;
  s.name = "office";
  s.port = -3;
  // Zeta is given first, but std::map iterates by key, so alpha leads in the expected text.
  s.byName = {{"zeta", {"Z"}}, {"alpha", {"A"}}};
  EXPECT_EQ(encode(s),
            R"({"name":"office","enabled":false,"port":-3,"by_name":{"alpha":{"code":"A"},"zeta":{"code":"Z"}}})");
  // Once set, the omitted fields appear at their place in the tuple, not at the end: small lands
  // between port and tags. The note is still empty and stays out.
  s.tags = {"a"};
  s.extra = Inner{"x"};
  s.small = 7;
  EXPECT_EQ(encode(s),
            R"({"name":"office","enabled":false,"port":-3,"small":7,"tags":["a"],"by_name":{"alpha":{"code":"A"},"zeta":{"code":"Z"}},"extra":{"code":"x"}})");
}

TEST(JsonEncode, EscapesHtmlCharactersOnlyWhenAsked) {
  Inner i{"<I1> & \"q\"\n\xE2\x80\xA8"};
  EXPECT_EQ(encode(i), R"({"code":"\u003cI1\u003e \u0026 \"q\"\n\u2028"})");
  EXPECT_EQ(encode(i, {.escapeHTML = false}), R"({"code":"<I1> & \"q\"\n\u2028"})");
}

TEST(JsonEncode, DynamicValuesHaveSortedKeys) {
  // Both objects are built with keys out of order, and a Boost.JSON object keeps insertion order,
  // so the sorting must come from encode.
  Value v = boost::json::object{{"b", 1}, {"a", boost::json::object{{"z", true}, {"y", nullptr}}}};
  EXPECT_EQ(encode(v), R"({"a":{"y":null,"z":true},"b":1})");
}

TEST(JsonDecode, StrictAcceptsKnownKeysAndKeepsAbsentOnes) {
  Sample s;
  // Set before decoding, and its key is missing from the input, so the value must survive.
  s.note = "kept";
  ASSERT_TRUE(decode(R"( {"name":"x","port":8,"tags":["a","b"],"by_name":{"k":{"code":"c"}},
                        "extra":{"code":"e"},"enabled":null} )",
                     s));
  EXPECT_EQ(s.name, "x");
  EXPECT_EQ(s.port, 8);
  EXPECT_EQ(s.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.byName.at("k").code, "c");
  ASSERT_TRUE(s.extra.has_value());
  EXPECT_EQ(s.extra->code, "e");
  EXPECT_EQ(s.note, "kept");
  EXPECT_FALSE(s.enabled);
}

TEST(JsonDecode, Refusals) {
  struct Case {
    const char* input;
    // Null means that only the failure is checked, not its wording.
    const char* error;
  };
  // Number cases sit just outside the field's range or kind: 65536 is one above the std::uint16_t
  // maximum, and 9999999999 exceeds a 32-bit int. For the nested unknown key the message names
  // just "more", without the path through extra.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {R"({"name":"x","bogus":1})", "json: unknown field \"bogus\""},
      {R"({"extra":{"code":"c","more":1}})", "json: unknown field \"more\""},
      {R"({"name":"x"} {"name":"y"})", nullptr},
      {R"({"name":"x"}])", nullptr},
      {R"({"name":1})", "json: cannot unmarshal number into name"},
      {R"({"port":1.5})", nullptr},
      {R"({"port":"1"})", nullptr},
      {R"({"small":65536})", nullptr},
      {R"({"small":-1})", nullptr},
      {R"({"port":9999999999})", nullptr},
      {R"({"enabled":"true"})", nullptr},
      {R"({"tags":"a"})", nullptr},
      {R"([1,2])", nullptr},
      {R"({"name":"x",})", nullptr},
  };
  for (const auto& c : cases) {
    Sample s;
    auto st = decode(c.input, s);
    ASSERT_FALSE(st) << c.input;
    if (c.error) {
      EXPECT_EQ(st.error().text(), c.error) << c.input;
    }
  }
}

TEST(JsonDecode, LenientIgnoresUnknownKeysButNotBadJson) {
  Sample s;
  // The unknown key holds an object, so a whole nested value has to be skipped, not just a scalar.
  ASSERT_TRUE(decode(R"({"name":"x","future":{"a":1}})", s, Mode::Lenient));
  EXPECT_EQ(s.name, "x");
  EXPECT_FALSE(decode(R"({"name":"x"} 1)", s, Mode::Lenient));
  EXPECT_FALSE(decode(R"({"name":2})", s, Mode::Lenient));
}

TEST(JsonDecode, RoundTrip) {
  Sample s;
  s.name = "n<&>";
  s.enabled = true;
  s.port = 51820;
  s.small = 65535;
  // The empty string is an element like any other; OmitEmpty looks at the vector, which has two.
  s.tags = {"x", ""};
  s.byName = {{"a", {"1"}}};
  s.extra = Inner{""};
  Sample back;
  ASSERT_TRUE(decode(encode(s), back));
  // Sample has no operator==, so the two are compared by their encoded text.
  EXPECT_EQ(encode(back), encode(s));
}

TEST(JsonAppend, AddsOneElementToAnyArrayTextAndRefusesOthers) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> want;
  };
  // The new element goes in where the closing bracket stood: whitespace before it stays,
  // whitespace after it is dropped, and a comma is added only if the array had elements. A bracket
  // inside a string must not be taken for the closing one.
  for (const auto& [text, want] : std::vector<Case>{
           {"[]", R"([{"code":"n"}])"},
           {" [ \n ] \n", " [ \n {\"code\":\"n\"}]"},
           {R"([{"code":"a"}])", R"([{"code":"a"},{"code":"n"}])"},
           {"[{\"code\":\"]\"} ]\n", R"([{"code":"]"} ,{"code":"n"}])"},
           {"", std::nullopt},
           {"null", std::nullopt},
           {R"({"a":[]})", std::nullopt},
           {"]", std::nullopt},
       }) {
    auto got = appendToArray(text, R"({"code":"n"})");
    EXPECT_EQ(got, want) << text;
    // The in-place form must agree with the copying form, and must leave the text untouched when
    // it refuses.
    std::string inPlace(text);
    EXPECT_EQ(appendToArrayInPlace(inPlace, R"({"code":"n"})"), want.has_value()) << text;
    EXPECT_EQ(inPlace, want.value_or(std::string(text))) << text;
    if (!got) continue;
    std::vector<Inner> back;
    ASSERT_TRUE(decode(*got, back)) << *got;
    EXPECT_EQ(back.back().code, "n");
  }
}

}  // namespace
}  // namespace velmor::base::json
