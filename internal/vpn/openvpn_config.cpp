#include "internal/vpn/openvpn_config.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "internal/base/text.hpp"

namespace velmor::vpn {

using base::fail;
using base::trimSpace;

namespace {

// Each of these makes openvpn run a program of the file's choosing, load
// code, read another file none of our checks saw, or hand the tunnel to
// another process; the tunnel needs none of them.
constexpr std::array kRefused{"up",
                              "down",
                              "route-up",
                              "ipchange",
                              "client-connect",
                              "client-disconnect",
                              "learn-address",
                              "auth-user-pass-verify",
                              "tls-verify",
                              "plugin",
                              "management",
                              "script-security",
                              "config",
                              "iproute",
                              "engine",
                              "pkcs11-providers"};
// The blocks whose contents are secrets: keys, and the inline forms of
// credentials and of a PKCS #12 bundle.
constexpr std::array kSecretTags{"key",
                                 "tls-auth",
                                 "tls-crypt",
                                 "tls-crypt-v2",
                                 "secret",
                                 "auth-user-pass",
                                 "http-proxy-user-pass",
                                 "pkcs12"};
constexpr std::array kFileDirectives{"ca",        "cert",         "key",   "tls-auth",
                                     "tls-crypt", "tls-crypt-v2", "secret"};
constexpr std::array kOurs{"dev", "dev-type", "route-metric", "route-nopull", "redirect-gateway"};

template <std::size_t N>
bool among(const std::array<const char*, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The first field as openvpn reads it: quotes and backslashes are its
// parser's, not part of the word; lower-cased, without one leading "--"
// (openvpn takes the same word on its command line and in its file).
std::string directiveOf(std::string_view line) {
  auto f = base::fields(line);
  if (f.empty()) return {};
  std::string d;
  for (char c : f.front()) {
    if (c != '"' && c != '\'' && c != '\\') d += c;
  }
  d = base::toLower(d);
  if (d.rfind("--", 0) == 0) d.erase(0, 2);
  return d;
}

bool tagName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
  });
}

// The tag a line of exactly "<tag>" opens, or empty.
std::string openedTag(std::string_view trimmed) {
  if (trimmed.size() < 3 || trimmed.front() != '<' || trimmed.back() != '>') return {};
  std::string_view name = trimmed.substr(1, trimmed.size() - 2);
  return tagName(name) ? base::toLower(name) : std::string();
}

// Whether a line inside the block of `tag` ends it: openvpn ends a block
// at the first line that begins with its closing tag.
bool closes(std::string_view trimmed, const std::string& tag) {
  return base::toLower(trimmed.substr(0, tag.size() + 3)) == "</" + tag + ">";
}

// Walks the lines of a configuration, telling each whether it lies inside
// an inline block (its opening and closing lines included), so that
// certificate text is never taken for directives.
template <typename Fn>
void eachLine(const std::vector<std::string>& lines, Fn&& fn) {
  std::string open;
  for (const auto& line : lines) {
    std::string_view t = trimSpace(line);
    if (!open.empty()) {
      if (closes(t, open)) open.clear();
      fn(line, true);
      continue;
    }
    open = openedTag(t);
    fn(line, !open.empty());
  }
}

std::string normaliseLineEnds(std::string_view text) {
  return base::replaceAll(base::replaceAll(text, "\r\n", "\n"), "\r", "\n");
}

std::string_view baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string unquoted(std::string_view arg) {
  auto quote = [](char c) { return c == '"' || c == '\''; };
  while (!arg.empty() && quote(arg.front())) arg.remove_prefix(1);
  while (!arg.empty() && quote(arg.back())) arg.remove_suffix(1);
  return std::string(arg);
}

const std::string* attachmentFor(const std::map<std::string, std::string>& attachments,
                                 const std::string& arg) {
  if (auto it = attachments.find(arg); it != attachments.end()) return &it->second;
  for (const auto& [name, content] : attachments) {
    if (baseName(name) == baseName(arg)) return &content;
  }
  return nullptr;
}

bool secretTag(std::string_view tag) { return among(kSecretTags, tag); }

// A text cut into its inline blocks and the lines between them, as openvpn
// reads it: a block opens with a line of exactly "<tag>" and ends at the
// first line that begins with "</tag>"; what lies between is content, even
// when it looks like another tag. Masking and putting secrets back both
// work on this reading, so they can never disagree about what a block is.
struct Piece {
  std::string tag;                 // empty: a line outside any block
  std::vector<std::string> lines;  // the line itself, or the block's content
  std::string open, close;
};

base::Result<std::vector<Piece>> pieces(std::string_view text) {
  std::vector<Piece> out;
  Piece* block = nullptr;
  for (auto& line : base::split(text, '\n')) {
    std::string_view t = trimSpace(line);
    if (block != nullptr) {
      if (closes(t, block->tag)) {
        block->close = std::move(line);
        block = nullptr;
      } else {
        block->lines.push_back(std::move(line));
      }
      continue;
    }
    std::string tag = openedTag(t);
    if (tag.empty()) {
      out.push_back({"", {std::move(line)}, "", ""});
      continue;
    }
    out.push_back({std::move(tag), {}, std::move(line), ""});
    block = &out.back();
  }
  if (block != nullptr) return fail("VPN_CONFIG_INVALID");
  return out;
}

// Inline blocks as openvpn will read them: every one closed, by a line that
// holds only its closing tag, and no other line beginning with "<"
// outside of them. Anything else would be read by openvpn differently from
// how the checks and the provider form read it.
bool wellFormedBlocks(std::string_view text) {
  auto ps = pieces(text);
  if (!ps) return false;
  for (const auto& p : *ps) {
    if (p.tag.empty() ? trimSpace(p.lines.front()).starts_with("<")
                      : base::toLower(trimSpace(p.close)) != "</" + p.tag + ">") {
      return false;
    }
  }
  return true;
}

std::string joined(const std::vector<Piece>& ps) {
  std::vector<std::string> lines;
  for (const auto& p : ps) {
    if (p.tag.empty()) {
      lines.push_back(p.lines.front());
      continue;
    }
    lines.push_back(p.open);
    lines.insert(lines.end(), p.lines.begin(), p.lines.end());
    lines.push_back(p.close);
  }
  return base::join(lines, "\n");
}

bool masked(const Piece& p) { return trimSpace(base::join(p.lines, "\n")) == kSecretMask; }

}  // namespace

base::Result<std::string> maskOpenVPNSecrets(std::string_view text) {
  VELMOR_ASSIGN_OR_RETURN(auto ps, pieces(text));
  for (auto& p : ps) {
    if (secretTag(p.tag)) p.lines = {std::string(kSecretMask)};
  }
  return joined(ps);
}

base::Result<std::vector<std::string>> inlineBlockContents(std::string_view text,
                                                           std::string_view tag) {
  VELMOR_ASSIGN_OR_RETURN(auto ps, pieces(text));
  const std::string wanted = base::toLower(tag);
  std::vector<std::string> out;
  for (const auto& p : ps) {
    if (p.tag == wanted) out.push_back(base::join(p.lines, "\n"));
  }
  return out;
}

base::Result<std::string> restoreOpenVPNMaskedSecrets(std::string_view edited,
                                                      std::string_view stored) {
  VELMOR_ASSIGN_OR_RETURN(auto ps, pieces(edited));
  VELMOR_ASSIGN_OR_RETURN(auto kept, pieces(stored));
  std::map<std::string, std::vector<const Piece*>> secrets;  // tag -> its blocks in the stored text
  for (const auto& p : kept) {
    if (secretTag(p.tag)) secrets[p.tag].push_back(&p);
  }
  std::map<std::string, std::size_t> seen;
  for (auto& p : ps) {
    if (!secretTag(p.tag)) continue;
    std::size_t index = seen[p.tag]++;
    if (!masked(p)) continue;
    const auto& same = secrets[p.tag];
    if (index >= same.size()) return fail("VPN_CONFIG_INVALID");
    p.lines = same[index]->lines;
  }
  return joined(ps);
}

base::Result<ParsedConfig> parseOpenVPN(std::string_view text) {
  if (!acceptableConfigText(text)) return fail("VPN_CONFIG_INVALID");
  bool device = false, client = false, remote = false;
  ParsedConfig out;
  for (const auto& raw : base::split(text, '\n')) {
    std::string_view line = trimSpace(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';' || line.front() == '<') continue;
    std::string directive = directiveOf(line);
    if (among(kRefused, directive)) return fail("VPN_CONFIG_UNSAFE");
    if (directive == "dev" || directive == "dev-type") device = true;
    if (directive == "client") client = true;
    if (directive == "auth-user-pass") out.authRequired = true;
    auto f = base::fields(line);
    if (directive != "remote" || remote || f.size() < 2) continue;
    remote = true;
    std::string_view port = f.size() > 2 ? f[2] : std::string_view("1194");
    auto number = base::parseUint16(port);
    if (!number || *number == 0) return fail("VPN_CONFIG_INVALID");
    std::string_view host = f[1];
    if (!host.empty() && host.front() == '[') host.remove_prefix(1);
    if (!host.empty() && host.back() == ']') host.remove_suffix(1);
    bool v6 = host.find(':') != std::string_view::npos;
    out.endpoint =
        (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::string(port);
  }
  if (!client || !remote || !device || !wellFormedBlocks(text)) return fail("VPN_CONFIG_INVALID");
  VELMOR_ASSIGN_OR_RETURN(std::string masked, maskOpenVPNSecrets(text));
  out.config = std::string(trimSpace(text)) + "\n";
  out.masked = std::string(trimSpace(masked)) + "\n";
  return out;
}

base::Result<ResolvedOpenVPN> resolveOpenVPNFiles(
    std::string_view text, const std::map<std::string, std::string>& attachments) {
  if (!acceptableConfigText(text)) return fail("VPN_CONFIG_INVALID");
  ResolvedOpenVPN out;
  std::vector<std::string> lines;
  bool bad = false;
  eachLine(base::split(normaliseLineEnds(text), '\n'), [&](const std::string& line, bool inBlock) {
    std::string directive = inBlock ? std::string() : directiveOf(line);
    auto f = base::fields(line);
    if (!among(kFileDirectives, directive) || f.size() < 2) {
      lines.push_back(line);
      return;
    }
    std::string arg = unquoted(f[1]);
    if (arg == "[inline]") {
      lines.push_back(line);
      return;
    }
    const std::string* content = attachmentFor(attachments, arg);
    if (content == nullptr) {
      lines.push_back(line);
      std::string need = "file:" + arg;
      if (std::find(out.requiredInputs.begin(), out.requiredInputs.end(), need) ==
          out.requiredInputs.end()) {
        out.requiredInputs.push_back(need);
      }
      return;
    }
    // An attached file may be empty; it must still be text openvpn reads.
    if (!content->empty() && !acceptableConfigText(*content)) bad = true;
    lines.push_back("<" + directive + ">");
    lines.emplace_back(trimSpace(normaliseLineEnds(*content)));
    lines.push_back("</" + directive + ">");
    if (directive == "tls-auth" && f.size() > 2)
      lines.push_back("key-direction " + std::string(f[2]));
  });
  if (bad) return fail("VPN_CONFIG_INVALID");
  out.text = base::join(lines, "\n");
  return out;
}

std::string openVPNProviderConfig(std::string_view name, std::string_view config,
                                  std::string_view authPath) {
  constexpr std::string_view kIgnoreDefault = "pull-filter ignore \"redirect-gateway\"";
  std::vector<std::string> lines;
  bool ignoresDefault = false;
  eachLine(base::split(trimSpace(config), '\n'), [&](const std::string& line, bool inBlock) {
    if (inBlock) {
      lines.push_back(line);
      return;
    }
    std::string directive = directiveOf(line);
    if (among(kOurs, directive)) return;
    if (directive == "pull-filter" && line.find("redirect-gateway") != std::string::npos) return;
    // openvpn takes the first filter that matches, and one of the file's
    // (accept "redirect", say) could let a pushed default route through.
    if (directive == "pull-filter" && !ignoresDefault) {
      lines.emplace_back(kIgnoreDefault);
      ignoresDefault = true;
    }
    if (directive == "auth-user-pass" && !authPath.empty()) {
      lines.push_back("auth-user-pass " + std::string(authPath));
      return;
    }
    lines.push_back(line);
  });
  lines.push_back("dev " + std::string(name));
  lines.emplace_back("dev-type tun");
  lines.emplace_back("route-metric 250");
  if (!ignoresDefault) lines.emplace_back(kIgnoreDefault);
  return base::join(lines, "\n") + "\n";
}

}  // namespace velmor::vpn
