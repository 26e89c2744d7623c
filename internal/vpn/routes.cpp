#include "internal/vpn/manager.hpp"
