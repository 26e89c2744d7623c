#include "internal/dynamicrouting/domain.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

namespace velmor::dynamicrouting {
namespace {

struct Case {
  const char* input;
  const char* want;  // the normalised name, or the refusal's text
};

std::string outcome(std::string_view name) {
  auto got = normalizeDomain(name);
  return got ? *got : got.error().text();
}

constexpr const char* kSuffix = "domain must contain a registrable suffix";
constexpr const char* kRegistrable = "domain does not contain a registrable name";
constexpr const char* kWildcard = "exact domain cannot contain a wildcard";

TEST(NormalizeDomain, AcceptsAndRefusesAsTheResolverNeeds) {
  const std::string label63(63, 'a');
  const std::string long254 = label63 + "." + label63 + "." + label63 + "." + std::string(58, 'b') + ".com";
  const std::string long253 = long254.substr(1);
  ASSERT_EQ(long254.size(), 254u);
  const Case cases[] = {
      {"example.com", "example.com"},
      {"Example.COM", "example.com"},
      {"example.com.", "example.com"},
      {"  example.com.  ", "example.com"},
      {"\texample.com \n", "example.com"},
      {"example.com..", kRegistrable},
      {".example.com", kRegistrable},
      {"a..example.com", kRegistrable},
      {"www.example.co.uk", "www.example.co.uk"},
      {"example.co.uk", "example.co.uk"},
      {"co.uk", kRegistrable},
      {"com", kSuffix},
      {"localhost", kSuffix},
      {"", kSuffix},
      {".", kSuffix},
      // Wildcard rules and private-section suffixes of the list.
      {"github.io", kRegistrable},
      {"user.github.io", "user.github.io"},
      {"*.example.com", kWildcard},
      {"exa*mple.com", kWildcard},
      // Internationalised names come back as lower-case punycode.
      {"Bücher.example", "xn--bcher-kva.example"},
      {"пример.рф", "xn--e1afmkfd.xn--p1ai"},
      {"ПРИМЕР.РФ", "xn--e1afmkfd.xn--p1ai"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      // Non-transitional: ß stays a letter of its own.
      {"faß.de", "xn--fa-hia.de"},
      {long253.c_str(), long253.c_str()},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.want) << "input: " << c.input;
  EXPECT_EQ(outcome(long254), kSuffix);
}

TEST(NormalizeDomain, IdnaRefusalsNameTheirReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"exa_mple.com", "disallowed character"},
      {"exa mple.com", "disallowed character"},
      {"-example.com", "label starts with a hyphen"},
      {"example-.com", "label ends with a hyphen"},
      {"ab--cd.com", "hyphens in its third and fourth place"},
      {"xn--a.com", "invalid"},
      {"a\xE2\x80\x8D" "b.com", "joiner rule"},  // a zero-width joiner between letters
      {"\xD7\x90" "1a.com", "Bidi rule"},          // Hebrew letter followed by Latin
      {"\xCC\x81" "a.com", "combining mark"},
      {"ex\xFF" "ample.com", "disallowed character"},  // not UTF-8
  };
  for (auto [input, reason] : cases) {
    std::string got = outcome(input);
    EXPECT_TRUE(got.starts_with("domain is not valid IDNA: idna: ")) << input << " -> " << got;
    EXPECT_NE(got.find(reason), std::string::npos) << input << " -> " << got;
  }
}

// The lookup leaves DNS lengths to its callers: a 64-byte label converts.
TEST(IdnaToASCII, LeavesLengthChecksToTheCaller) {
  const std::string label64(64, 'a');
  auto got = idnaToASCII(label64 + ".com");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, label64 + ".com");
  EXPECT_EQ(idnaToASCII("a..b.com").value_or("refused"), "a..b.com");
}

// libpsl's own test list, shipped with the list itself: a name is accepted
// exactly when the list gives it a registrable domain, and the accepted
// name ends in that domain's ASCII form.
TEST(NormalizeDomain, AgreesWithThePublicSuffixListsOwnTests) {
  std::ifstream in("/usr/share/doc/publicsuffix/examples/test_psl.txt");
  if (!in) GTEST_SKIP() << "this machine's publicsuffix package came without its examples";
  const std::regex check(R"re(checkPublicSuffix\('([^']*)', (null|'([^']*)')\);)re");
  int checked = 0;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, check)) continue;  // commented-out cases too
    const std::string input = m[1];
    auto got = normalizeDomain(input);
    ++checked;
    if (m[2] == "null") {
      EXPECT_FALSE(got) << input << " -> " << *got;
      continue;
    }
    ASSERT_TRUE(got) << input << ": " << got.error().text();
    auto registrable = idnaToASCII(m[3].str());
    ASSERT_TRUE(registrable) << m[3];
    EXPECT_TRUE(got->ends_with(*registrable)) << input << " -> " << *got << ", not in " << *registrable;
    EXPECT_TRUE(got->size() == registrable->size() || got->ends_with("." + *registrable)) << input;
  }
  EXPECT_GT(checked, 60) << "the list's format changed";
}

}  // namespace
}  // namespace velmor::dynamicrouting
