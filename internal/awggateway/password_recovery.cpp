/*
 * Creates the settings file's directory before replacing the file, so that a missing directory is
 * no obstacle.
 */
#include "internal/awggateway/password_recovery.hpp"

#include "internal/base/fs.hpp"

namespace velmor::awggateway {

base::Status consumePasswordRecovery(const std::string& path) {
  VELMOR_TRY(base::mkdirAll(base::dirName(path), 0755));
  return base::replaceFile(path, "reset_password = false\n", 0644);
}

}  // namespace velmor::awggateway
