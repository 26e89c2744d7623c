// Every path of the control socket, with whether the web console passes it
// on from the browser. The daemon's rows answer exactly these (a test
// holds them together); the console's allow-list is the rows marked for it.
// Header-only, so that the console takes the list without the daemon.
#pragma once

#include <array>
#include <string_view>

namespace velmor::awggateway {

struct ControlPath {
  std::string_view method;
  std::string_view path;
  bool console;  // reachable from the browser as /api/<path after /v1>
};

inline constexpr std::array kControlPaths{
    ControlPath{"GET", "/v1/status", true},
    ControlPath{"POST", "/v1/reload", false},
    ControlPath{"POST", "/v1/password-recovery/consume", false},
    ControlPath{"GET", "/v1/access-lists", true},
    ControlPath{"POST", "/v1/access-lists/save", true},
    ControlPath{"POST", "/v1/uplinks/preview", true},
    ControlPath{"POST", "/v1/uplinks/create", true},
    ControlPath{"POST", "/v1/uplinks/details", true},
    ControlPath{"POST", "/v1/uplinks/adopt", true},
    ControlPath{"POST", "/v1/uplinks/update", true},
    ControlPath{"POST", "/v1/uplinks/toggle", true},
    ControlPath{"POST", "/v1/uplinks/delete", true},
    ControlPath{"POST", "/v1/servers/ports", true},
    ControlPath{"POST", "/v1/servers/preview", true},
    ControlPath{"POST", "/v1/servers/create", true},
    ControlPath{"POST", "/v1/servers/update", true},
    ControlPath{"POST", "/v1/servers/configuration", true},
    ControlPath{"POST", "/v1/servers/toggle", true},
    ControlPath{"POST", "/v1/servers/delete", true},
    ControlPath{"POST", "/v1/clients", true},
    ControlPath{"POST", "/v1/clients/create", true},
    ControlPath{"POST", "/v1/clients/prepare-export", true},
    ControlPath{"POST", "/v1/clients/export", true},
    ControlPath{"POST", "/v1/clients/revoke", true},
};

}  // namespace velmor::awggateway
