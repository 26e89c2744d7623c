// Why an OpenVPN or PPP tunnel that was started did not come up, read from
// what its unit wrote to the journal since the attempt began.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/command_runner.hpp"
#include "internal/base/context.hpp"
#include "internal/base/timestamp.hpp"

namespace velmor::vpn {

// The failure codes the journal texts stand for; the first rule that
// matches decides, and "VPN_TUNNEL_NOT_READY" when none does.
std::string openVPNJournalFailure(std::string_view journal);
std::string pppJournalFailure(std::string_view journal);

// Asks the journal of the uplink's unit (openvpn-client@N.service or
// velmor-<transport>-client@N.service) for what it wrote since `since`,
// under a deadline of its own, and classifies it by its transport's table.
std::string startFailure(base::CommandRunner& runner, std::string_view transport,
                         const std::string& unit, base::SystemTime since);

}  // namespace velmor::vpn
