// OpenVPN client configurations: the check that refuses what would run
// programs, the referenced key files taken from attachments, masking of the
// inline secrets, and the file the unit actually starts. Pure: touches no
// file and runs no program.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/vpn/config.hpp"

namespace velmor::vpn {

// Checks a client configuration. A directive that runs a program or opens
// a control channel is "VPN_CONFIG_UNSAFE"; every other defect (no client
// mode, remote or device, a bad port, an unclosed secret block, a text that
// is empty, too long, not UTF-8 or holds a NUL) is "VPN_CONFIG_INVALID".
[[nodiscard]] base::Result<ParsedConfig> parseOpenVPN(std::string_view text);

// The text with the contents of every <key>, <tls-auth>, <tls-crypt>,
// <tls-crypt-v2> and <secret> block replaced by kSecretMask on a line of
// its own; an unclosed block is "VPN_CONFIG_INVALID".
[[nodiscard]] base::Result<std::string> maskOpenVPNSecrets(std::string_view text);

// The content lines of every <tag> block, in order, joined by line feeds;
// tags are compared without regard to case. A block that is never closed
// is "VPN_CONFIG_INVALID".
[[nodiscard]] base::Result<std::vector<std::string>> inlineBlockContents(std::string_view text,
                                                                         std::string_view tag);

// Puts the stored secret of the same tag and position into every block of
// the edited text that holds only the mask.
[[nodiscard]] base::Result<std::string> restoreOpenVPNMaskedSecrets(std::string_view edited,
                                                                    std::string_view stored);

struct ResolvedOpenVPN {
  std::string text;
  // "file:" and the name the configuration gives, once per missing file.
  std::vector<std::string> requiredInputs;
};

// Inlines the files a configuration names ("ca", "cert", "key", "tls-auth",
// "tls-crypt", "tls-crypt-v2", "secret") from the attachments: the one of
// exactly that name, else one of the same base name.
[[nodiscard]] base::Result<ResolvedOpenVPN> resolveOpenVPNFiles(
    std::string_view text, const std::map<std::string, std::string>& attachments);

// The file the unit starts: the device, its type, the metric of pushed
// routes and whether a pushed default route counts are ours to decide, and
// the credentials come from `authPath` when it is not empty.
std::string openVPNProviderConfig(std::string_view name, std::string_view config,
                                  std::string_view authPath);

}  // namespace velmor::vpn
