// The nft script reader of the modelled router, shared by its two sources.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "internal/testing/model_state.hpp"

namespace velmor::testing::model {

struct NftDelete {
  std::string family, name;
  int line = 0, col = 0;  // of the name, for the error
};

struct NftDefine {
  NftTable table;
};

using NftCommand = std::variant<NftDelete, NftDefine>;

struct NftError {
  int line = 0, col1 = 0, col2 = 0;
  std::string message;  // "syntax error, unexpected '}'"
  bool unmodelled = false;
};

// Parses a whole script; the first error ends it.
std::variant<std::vector<NftCommand>, NftError> parseNftScript(const std::string& text);

}  // namespace velmor::testing::model
