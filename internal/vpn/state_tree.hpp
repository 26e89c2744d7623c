// Trust rules of the manager's directories and of the provider
// configuration files it reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/fs.hpp"
#include "internal/statefile/statefile.hpp"

namespace velmor::vpn {

inline constexpr std::size_t kMaxConfigFile = 262144;
// What trustedConfig reads: provider configurations, keys and client
// profiles are written no larger than that.
inline constexpr statefile::ReadBack kConfigReader{kMaxConfigFile};

// 1 to 15 bytes of ASCII letters, digits, ".", "_" and "-" (after trimming).
bool validName(std::string_view name);
// The rule for a name given anew to an uplink or server: validName, and no
// leading "-", which `ip`, `awg` or `systemctl` would read as an option.
// Names stored before this rule existed are still loaded by validName.
bool validNewName(std::string_view name);

// Creates the directory with mode 0700 (not its parents) and requires it to
// be a real directory of mode exactly 0700 owned by us:
// "VPN_STATE_UNTRUSTED" otherwise, without repairing anything.
[[nodiscard]] base::Status ensurePrivateDir(const std::string& path);
// Requires an existing real directory owned by us that neither group nor
// others may write: "VPN_PROVIDER_DIR_UNTRUSTED" otherwise.
[[nodiscard]] base::Status ensureProviderDir(const std::string& path);
// The bytes of a configuration file that is a regular file owned by us,
// not group/other-writable, with one link and at most 262144 bytes:
// "UNTRUSTED_VPN_CONFIG" otherwise; an open error as is.
[[nodiscard]] base::Result<std::string> trustedConfig(const std::string& path);
// trustedConfig that also tells which version of the file it read.
[[nodiscard]] base::Result<std::string> trustedConfig(const std::string& path, base::FileStamp& stamp);
// Whether `path` is still the trusted provider file of `stamp`.
bool configUnchanged(const std::string& path, const base::FileStamp& stamp);

}  // namespace velmor::vpn
