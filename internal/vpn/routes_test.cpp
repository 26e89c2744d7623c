#include "internal/vpn/manager.hpp"

#include <gtest/gtest.h>
