// Reads the nft scripts the gateway writes: tables with interval sets and
// base chains of simple match-and-verdict rules. Structural faults that nft
// refuses are refused the same way; constructs outside that subset are
// reported as unmodelled instead of being guessed at.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "internal/testing/model_nft.hpp"

namespace velmor::testing::model {

namespace {

// Line and column count from 1. For Newline and End the text is a description, not source text, so
// code should test the kind before it trusts the text.
struct Tok {
  enum Kind { Word, String, Punct, Newline, End } kind = End;
  std::string text;
  int line = 1, col = 1;
};

// Splits the script into tokens and ends the list with exactly one End, which the parser relies on
// when it looks past the last real token. Spaces and comments vanish, but newlines are kept
// because they end statements. In "table ip x" the words get columns 1, 7 and 10.
std::vector<Tok> tokenize(const std::string& s) {
  std::vector<Tok> out;
  int line = 1, col = 1;
  std::size_t i = 0;
  // The lambda reads the current line by reference, so a token has to be pushed before line is
  // advanced; the newline branch depends on this order.
  auto push = [&](Tok::Kind k, std::string t, int c) { out.push_back({k, std::move(t), line, c}); };
  while (i < s.size()) {
    char c = s[i];
    if (c == '\n') {
      push(Tok::Newline, "newline", col);
      ++line, col = 1, ++i;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      ++col, ++i;
    } else if (c == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == '"') {
      // A backslash skips the character after it, so an escaped quote does not end the string.
      // That step can carry j beyond the text, which is why the end is clamped below. The token
      // keeps its quotes, and listing code can print it as it stands.
      std::size_t j = i + 1;
      while (j < s.size() && s[j] != '"' && s[j] != '\n') j += s[j] == '\\' ? 2 : 1;
      std::size_t end = std::min(j + 1, s.size());
      push(Tok::String, s.substr(i, end - i), col);
      col += static_cast<int>(end - i), i = end;
    } else if (std::string_view("{};,=()").find(c) != std::string_view::npos) {
      push(Tok::Punct, std::string(1, c), col);
      ++col, ++i;
    } else {
      std::size_t j = i;
      while (j < s.size() && std::string_view(" \t\r\n{};,=()\"#").find(s[j]) == std::string_view::npos) ++j;
      push(Tok::Word, s.substr(i, j - i), col);
      col += static_cast<int>(j - i), i = j;
    }
  }
  out.push_back({Tok::End, "end of file", line, col});
  return out;
}

// Words are named by their own text, other kinds by a fixed name or the sign in quotes. The result
// goes straight into the "unexpected ..." messages.
std::string describe(const Tok& t) {
  switch (t.kind) {
    case Tok::Punct: return t.text == ";" ? "semicolon" : "'" + t.text + "'";
    case Tok::Newline: return "newline";
    case Tok::End: return "end of file";
    case Tok::String: return "quoted string";
    default: return t.text;
  }
}

// Recursive descent over the token list. A method that fails records the error and returns without
// trying to recover; the loops stop once error_ is set.
class Parser {
 public:
  explicit Parser(const std::string& text) : toks_(tokenize(text)) {}

  // Returns the commands in script order, or the error alone: commands read before a fault are
  // discarded, so a caller never sees half a script.
  std::variant<std::vector<NftCommand>, NftError> script() {
    std::vector<NftCommand> cmds;
    while (!error_) {
      skipSeparators();
      const Tok& t = peek();
      if (t.kind == Tok::End) break;
      if (isWord("table")) {
        next();
        NftDefine d;
        if (tableBody(d.table)) cmds.push_back(std::move(d));
      } else if (isWord("delete")) {
        next();
        NftDelete del;
        if (deleteTable(del)) cmds.push_back(del);
      } else if (t.kind == Tok::Word && kNftCommands.count(t.text)) {
        // A real nft command that the model lacks is flagged as unmodelled, while a word unknown
        // to nft falls through to an ordinary syntax error.
        fail(t, "the model reads only table blocks and delete table", true);
      } else {
        failUnexpected(t, "");
      }
    }
    if (error_) return *error_;
    return cmds;
  }

 private:
  static inline const std::set<std::string> kNftCommands{
      "add", "create", "insert", "replace", "flush", "list", "reset", "rename",
      "include", "define", "redefine", "undefine", "chain", "rule", "set", "map",
      "element", "export", "monitor", "describe", "destroy", "get"};

  // Clamped to the last token, so reading beyond the end keeps yielding End and no caller needs a
  // bounds check.
  const Tok& peek(std::size_t ahead = 0) const {
    return toks_[std::min(pos_ + ahead, toks_.size() - 1)];
  }
  // Returns the token it steps over. After a successful word(), toks_[pos_ - 1] is therefore that
  // word, which some error paths use to point back at it.
  const Tok& next() { return toks_[std::min(pos_++, toks_.size() - 1)]; }
  bool isWord(const char* w) const { return peek().kind == Tok::Word && peek().text == w; }
  bool isPunct(const char* p) const { return peek().kind == Tok::Punct && peek().text == p; }
  bool isSeparator() const { return peek().kind == Tok::Newline || isPunct(";"); }
  void skipSeparators() {
    while (isSeparator()) next();
  }
  // Used inside element lists, where a newline is harmless but a semicolon must still be an error.
  void skipNewlines() {
    while (peek().kind == Tok::Newline) next();
  }

  // Keeps the first error and ignores later ones, so callers may fail again while unwinding. Words
  // and strings are marked over their full width, anything else over one column: a three-letter
  // word at column 7 gives col1 7 and col2 9.
  void fail(const Tok& t, std::string message, bool unmodelledConstruct = false) {
    if (error_) return;
    int width = t.kind == Tok::Word || t.kind == Tok::String ? static_cast<int>(t.text.size()) : 1;
    error_ = NftError{t.line, t.col, t.col + width - 1, std::move(message), unmodelledConstruct};
  }
  void failUnexpected(const Tok& t, const std::string& expecting) {
    fail(t, "syntax error, unexpected " + describe(t) + (expecting.empty() ? "" : ", expecting " + expecting));
  }

  // Accepts bare words only; a quoted string is refused. On failure nothing is consumed and the
  // error is already recorded, so callers just return.
  std::optional<std::string> word(const std::string& expecting) {
    if (peek().kind == Tok::Word) return next().text;
    failUnexpected(peek(), expecting);
    return std::nullopt;
  }
  bool expectWord(const char* w) {
    if (isWord(w)) return next(), true;
    failUnexpected(peek(), w);
    return false;
  }
  bool expectPunct(const char* p, const std::string& expecting) {
    if (isPunct(p)) return next(), true;
    failUnexpected(peek(), expecting);
    return false;
  }

  // The family must be written out. An unknown one is consumed first and the error lands on the
  // token after it: "table foo bar" fails at bar, column 11.
  bool family(std::string& out) {
    static const std::set<std::string> families{"ip", "ip6", "inet", "arp", "bridge", "netdev"};
    auto f = word("string");
    if (!f) return false;
    if (!families.count(*f)) {
      // nft reads an unknown family as the table name and then trips.
      failUnexpected(peek(), "'{'");
      return false;
    }
    out = *f;
    return true;
  }

  bool deleteTable(NftDelete& del) {
    if (!expectWord("table") || !family(del.family)) return false;
    // The position is taken before word() moves past the name.
    del.line = peek().line, del.col = peek().col;
    auto n = word("string");
    if (!n) return false;
    del.name = *n;
    if (!isSeparator() && peek().kind != Tok::End) {
      failUnexpected(peek(), "newline or semicolon");
      return false;
    }
    return true;
  }

  // Returns true once the header alone or the whole block has been read; false means error_ is
  // set.
  bool tableBody(NftTable& t) {
    if (!family(t.family)) return false;
    auto n = word("string");
    if (!n) return false;
    t.name = *n;
    // A header without a block still defines a table, one with no sets or chains.
    if (isSeparator() || peek().kind == Tok::End) return true;
    if (!expectPunct("{", "'{'")) return false;
    while (!error_) {
      skipSeparators();
      if (isPunct("}")) return next(), true;
      if (isWord("set")) {
        next();
        // The entry is created first and filled in place. The reference stays valid because
        // nothing else is added to the vector until setBody returns.
        t.sets.emplace_back();
        setBody(t.sets.back());
      } else if (isWord("chain")) {
        next();
        t.chains.emplace_back();
        chainBody(t.chains.back());
      } else if (peek().kind == Tok::Word && (peek().text == "map" || peek().text == "flowtable")) {
        fail(peek(), "the model reads only sets and chains", true);
      } else {
        // End of file lands here too, so a missing "}" ends the loop with an error.
        failUnexpected(peek(), "");
      }
    }
    return false;
  }

  // Flags and elements add up over repeated keys, while a repeated type replaces the earlier one.
  // End of file fails in word(), which stops the loop.
  void setBody(NftSet& s) {
    auto n = word("string");
    if (!n || !expectPunct("{", "'{'")) return;
    s.name = *n;
    while (!error_) {
      skipSeparators();
      if (isPunct("}")) return void(next());
      auto key = word("'}'");
      if (!key) return;
      if (*key == "type") {
        if (auto v = word("string")) s.type = *v;
      } else if (*key == "flags") {
        do {
          // The comma is consumed in the loop condition, so each round starts at the next flag:
          // "flags interval, timeout" stores two entries.
          if (auto v = word("string")) s.flags.push_back(*v);
        } while (!error_ && isPunct(",") && (next(), true));
      } else if (*key == "auto-merge") {
        s.autoMerge = true;
      } else if (*key == "elements") {
        if (expectPunct("=", "'='")) elementList(s.elements);
      } else {
        // The key has already been consumed, so the error points one token back.
        fail(toks_[pos_ - 1], "the model reads only type, flags, auto-merge and elements of a set",
             true);
      }
    }
  }

  // "{ a, b, ... }" with newlines allowed inside.
  void elementList(std::vector<std::string>& out) {
    // At least one element is required: "{ }" fails because a word is expected right after the
    // brace. Elements are stored as written, duplicates included.
    if (!expectPunct("{", "'{'")) return;
    while (!error_) {
      skipNewlines();
      auto v = word("string");
      if (!v) return;
      out.push_back(*v);
      skipNewlines();
      if (isPunct("}")) return void(next());
      if (!expectPunct(",", "comma or '}'")) return;
    }
  }

  // The header is looked for only at the top of the chain. A later "type" is read as the start of
  // a rule and refused there as unmodelled.
  void chainBody(NftChain& c) {
    auto n = word("string");
    if (!n || !expectPunct("{", "'{'")) return;
    c.name = *n;
    skipSeparators();
    if (isWord("type")) chainHeader(c);
    while (!error_) {
      skipSeparators();
      if (isPunct("}")) return void(next());
      if (peek().kind == Tok::End) return failUnexpected(peek(), "");
      ruleLine(c);
    }
  }

  // Seeing "type" is what makes this a base chain. The policy is optional and may stand on a line
  // of its own; without it the chain keeps its default, "accept".
  void chainHeader(NftChain& c) {
    next();
    c.base = true;
    auto type = word("string");
    if (!type || !expectWord("hook")) return;
    auto hook = word("string");
    if (!hook || !expectWord("priority")) return;
    c.type = *type, c.hook = *hook;
    auto prio = word("number");
    if (!prio) return;
    if (!priorityValue(*prio, c.priority)) return;
    // The priority must be closed by a newline or semicolon, so "priority 0 }" is refused. After
    // the policy, "}" may follow directly.
    if (!isSeparator()) return failUnexpected(peek(), "newline or semicolon");
    skipSeparators();
    // Any other token is left unread, and chainBody takes it as the start of the first rule.
    if (!isWord("policy")) return;
    next();
    if (!isWord("accept") && !isWord("drop")) {
      return fail(peek(), "syntax error, unexpected string, expecting accept or drop or '$'");
    }
    c.policy = next().text;
    if (!isSeparator() && !isPunct("}")) failUnexpected(peek(), "newline or semicolon");
  }

  // Takes a standard name or a plain integer: "dstnat" gives -100 and "-150" gives -150.
  bool priorityValue(const std::string& text, int& out) {
    static const std::map<std::string, int> names{{"raw", -300},     {"mangle", -150},
                                                  {"dstnat", -100},  {"filter", 0},
                                                  {"security", 50},  {"srcnat", 100}};
    if (auto it = names.find(text); it != names.end()) return out = it->second, true;
    int v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole word has to be a number. "10x" stops before the end of the text and an overflowing
    // value sets ec; both are refused.
    if (ec != std::errc() || p != text.data() + text.size()) {
      fail(toks_[pos_ - 1], "syntax error, unexpected string, expecting number");
      return false;
    }
    out = v;
    return true;
  }

  // One rule up to its newline or semicolon; "}" right after a rule is the
  // mistake nft refuses ("expecting newline or semicolon").
  void ruleLine(NftChain& c) {
    std::vector<Tok> words;
    // Counts open braces so that the "}" of an anonymous set is not mistaken for the end of the
    // chain. "tcp dport { 22, 80 } accept" goes to depth 1 and back to 0, and yields eight tokens.
    int depth = 0;
    while (!error_) {
      const Tok& t = peek();
      // Without this check an unfinished rule would loop forever, since next() keeps returning
      // End.
      if (t.kind == Tok::End) return failUnexpected(t, "");
      if (depth == 0 && (t.kind == Tok::Newline || (t.kind == Tok::Punct && t.text == ";"))) break;
      if (t.kind == Tok::Punct && t.text == "{") ++depth;
      if (t.kind == Tok::Punct && t.text == "}") {
        if (depth == 0) return failUnexpected(t, "newline or semicolon");
        --depth;
      }
      words.push_back(next());
    }
    if (error_) return;
    std::vector<std::string> rule;
    // A rule is stored only when all of it could be read. The separator after it stays unread and
    // is skipped by chainBody.
    if (renderRule(words, rule)) c.rules.push_back(std::move(rule));
  }

  // Defined below RuleReader, because the body needs that class to be complete.
  bool renderRule(const std::vector<Tok>& w, std::vector<std::string>& out);

  // Not changed after construction, so references returned by peek() and next() stay valid while
  // parsing goes on.
  std::vector<Tok> toks_;
  std::size_t pos_ = 0;
  std::optional<NftError> error_;

  // RuleReader reports through fail() and checks error_, so faults within a rule follow the same
  // first-error policy.
  friend class RuleReader;
};

// Turns the words of one rule into nft's listing form.
class RuleReader {
 public:
  RuleReader(Parser& p, const std::vector<Tok>& w, std::vector<std::string>& out)
      : p_(p), w_(w), out_(out) {}

  // Every statement takes at least one token, so the loop ends. Each adds one entry to the output:
  // iifname wg0 udp dport 53 accept becomes three entries, the first with the name in quotes.
  bool read() {
    while (i_ < w_.size() && !p_.error_) {
      if (!statement()) return false;
    }
    return !p_.error_;
  }

 private:
  // Returns null at the end of the rule, not an End token, so each handler has to turn null into
  // missing().
  const Tok* take() { return i_ < w_.size() ? &w_[i_++] : nullptr; }
  bool unmodelled(const Tok& t) {
    p_.fail(t, "the model does not read \"" + t.text + "\" in a rule", true);
    return false;
  }
  // For a rule that stops too early. The error points at its last token, not at the newline behind
  // it.
  bool missing() {
    p_.failUnexpected(w_.empty() ? p_.peek() : w_.back(), "string");
    return false;
  }

  bool statement() {
    // Never null here, because read() has just checked that a token is left.
    const Tok& t = *take();
    const std::string& k = t.text;
    if (k == "iifname" || k == "oifname") return interfaceMatch(k);
    if (k == "ip" || k == "ip6") return addressMatch(k);
    if (k == "ct") return keyed(k, {"state"});
    if (k == "udp" || k == "tcp") return keyed(k, {"dport", "sport"});
    if (k == "meta") return meta();
    // These words stand alone. A counter is accepted without values only; a "packets" after it
    // would be read as a new statement and refused.
    if (k == "counter" || k == "accept" || k == "drop" || k == "return" || k == "masquerade") {
      out_.push_back(k);
      return true;
    }
    if (k == "comment") {
      const Tok* v = take();
      if (v == nullptr || v->kind != Tok::String) return missing();
      out_.push_back("comment " + v->text);
      return true;
    }
    return unmodelled(t);
  }

  // Bare and quoted names end up in the same quoted form, so both spellings list alike.
  bool interfaceMatch(const std::string& k) {
    const Tok* v = take();
    if (v == nullptr) return missing();
    out_.push_back(k + " " + (v->kind == Tok::String ? v->text : "\"" + v->text + "\""));
    return true;
  }

  bool addressMatch(const std::string& k) {
    // The family keyword itself, already taken by statement(); a conflict is reported there.
    const Tok& first = w_[i_ - 1];
    if (!family_.empty() && family_ != k) {
      p_.fail(first, "conflicting protocols specified: " + family_ + " vs. " + k);
      return false;
    }
    family_ = k;
    const Tok* sel = take();
    if (sel == nullptr) return missing();
    if (sel->text != "saddr" && sel->text != "daddr") return unmodelled(*sel);
    std::string v;
    if (!value(v, k == "ip6" ? 6 : 4)) return false;
    out_.push_back(k + " " + sel->text + " " + v);
    return true;
  }

  // Only the listed selectors are modelled. Family 0 makes value() pass ports and states through
  // as written, without checking them.
  bool keyed(const std::string& k, std::initializer_list<std::string_view> keys) {
    const Tok* sel = take();
    if (sel == nullptr) return missing();
    if (std::find(keys.begin(), keys.end(), sel->text) == keys.end()) return unmodelled(*sel);
    std::string v;
    if (!value(v, 0)) return false;
    out_.push_back(k + " " + sel->text + " " + v);
    return true;
  }

  bool meta() {
    const Tok* sel = take();
    if (sel == nullptr) return missing();
    if (sel->text == "l4proto") {
      std::string v;
      if (!value(v, 0)) return false;
      out_.push_back("meta l4proto " + v);
      return true;
    }
    if (sel->text == "ipsec") {
      const Tok* e = take();
      // A missing word and a wrong word are told apart: the first is a syntax error, the second is
      // unmodelled.
      if (e == nullptr || e->text != "exists") return e ? unmodelled(*e) : missing();
      out_.push_back("meta ipsec exists");
      return true;
    }
    if (sel->text == "mark") return markSet();
    return unmodelled(*sel);
  }

  // meta mark set (meta mark | 0x00000001): nft lists it without the
  // parentheses.
  bool markSet() {
    const Tok* s = take();
    if (s == nullptr || s->text != "set") return s ? unmodelled(*s) : missing();
    std::vector<std::string> expr;
    while (i_ < w_.size()) {
      const Tok& t = w_[i_];
      if (t.kind == Tok::Punct && (t.text == "(" || t.text == ")")) {
        ++i_;
        continue;
      }
      // The first token outside the expression is left for the next statement(). In "meta mark set
      // (meta mark | 0x1) accept" the entry becomes "meta mark set meta mark | 0x1" and accept is
      // read separately.
      if (t.text != "meta" && t.text != "mark" && t.text != "|" && !t.text.starts_with("0x")) break;
      expr.push_back(t.text);
      ++i_;
    }
    if (expr.empty()) return missing();
    std::string joined;
    for (const auto& e : expr) joined += (joined.empty() ? "" : " ") + e;
    out_.push_back("meta mark set " + joined);
    return true;
  }

  // A word, "@set", or an anonymous set "{ a, b }"; addresses of `family`
  // (4 or 6) in listing form.
  bool value(std::string& out, int family) {
    // Spacing inside a set is normalised by rebuilding it: "{22,80}" comes out as "{ 22, 80 }".
    // Each member goes through addressForm, so one bad address fails the whole rule.
    const Tok* v = take();
    if (v == nullptr) return missing();
    if (v->kind == Tok::Punct && v->text == "{") {
      std::string items;
      while (const Tok* e = take()) {
        if (e->kind == Tok::Punct && e->text == "}") {
          out = "{ " + items + " }";
          return true;
        }
        if (e->kind == Tok::Punct && e->text == ",") continue;
        std::string one;
        if (!addressForm(*e, family, one)) return false;
        items += (items.empty() ? "" : ", ") + one;
      }
      return missing();
    }
    return addressForm(*v, family, out);
  }

  bool addressForm(const Tok& t, int family, std::string& out) {
    out = t.text;
    if (family == 0 || t.text.starts_with("@")) return true;
    std::string text = t.text;
    bool hasLen = text.find('/') != std::string::npos;
    auto p = base::IPPrefix::parse(hasLen ? text : text + (family == 4 ? "/32" : "/128"));
    if (!p) {
      auto other = base::IPPrefix::parse(hasLen ? text : text + "/128");
      if (other || base::IPAddr::parse(text)) {
        p_.fail(t, "Could not resolve hostname: Address family for hostname not supported");
        return false;
      }
      return unmodelled(t);
    }
    // A prefix can parse well and still belong to the other family, so this is checked separately.
    if ((family == 4) != p->addr().is4()) {
      p_.fail(t, "Could not resolve hostname: Address family for hostname not supported");
      return false;
    }
    auto m = p->masked();
    out = m.bits() == m.addr().bitLen() ? m.addr().toString() : m.toString();
    return true;
  }

  Parser& p_;
  const std::vector<Tok>& w_;
  std::vector<std::string>& out_;
  // Index of the next unread token in w_.
  std::size_t i_ = 0;
  std::string family_;  // "ip" or "ip6" once a rule matched an address
};

bool Parser::renderRule(const std::vector<Tok>& w, std::vector<std::string>& out) {
  return RuleReader(*this, w, out).read();
}

}  // namespace

// Each call builds its own Parser, so nothing carries over from one script to the next.
std::variant<std::vector<NftCommand>, NftError> parseNftScript(const std::string& text) {
  return Parser(text).script();
}

}  // namespace velmor::testing::model
