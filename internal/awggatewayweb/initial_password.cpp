#include "internal/awggatewayweb/auth.hpp"

namespace velmor::awggatewayweb {

// Set when the service is built or packaged (VELMOR_INITIAL_PASSWORD).
const char* const kInitialPassword = VELMOR_INITIAL_PASSWORD;

}  // namespace velmor::awggatewayweb
