// The gateway Service: the daemon's one long-lived object and the handler of
// its control socket.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/command_runner.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/http.hpp"
#include "internal/vpn/manager.hpp"

namespace velmor::awggateway {

using base::Context;
using base::Status;

// Where the daemon acknowledges a password recovery of the web console.
inline constexpr const char* kRecoverySettingsPath = "/etc/velmor/awg-gateway-web.conf";

class Service {
 public:
  // Reads VELMOR_UPLINK_DEVICE and VELMOR_UPLINK_GATEWAY; never fails.
  static std::unique_ptr<Service> New(const std::string& stateDir);

  // Start-up reconciliation, run once before the control socket exists.
  [[nodiscard]] Status Init(const Context& ctx);

  // The control API. Takes the service mutex for the whole request.
  base::http::Response ServeHTTP(const base::http::Request& request);

  const std::string& stateDir() const { return stateDir_; }
  const std::string& statePath() const { return statePath_; }
  const std::string& uplinkDevice() const { return uplinkDevice_; }
  const std::string& uplinkGateway() const { return uplinkGateway_; }
  vpn::Manager& vpn() { return *vpn_; }

  // For tests: the recovery settings file and the command runner.
  void setRecoverySettingsPath(std::string path) { recoveryPath_ = std::move(path); }
  void setRunner(std::unique_ptr<base::CommandRunner> runner) { runner_ = std::move(runner); }

 private:
  Service() = default;

  // Serialises every API request, failover pass and access-list refresh.
  std::mutex mu_;
  std::string stateDir_;
  std::string statePath_;
  std::unique_ptr<vpn::Manager> vpn_;
  std::unique_ptr<base::CommandRunner> runner_;
  std::string uplinkDevice_;
  std::string uplinkGateway_;
  // Consecutive failed readiness checks per uplink; in memory only.
  std::map<std::string, int> failCounts_;
  std::string recoveryPath_ = kRecoverySettingsPath;

  friend struct Api;
};

}  // namespace velmor::awggateway
