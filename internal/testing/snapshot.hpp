// What a test compares before and after an operation: every file below a
// root with its bytes, and the lines that differ between two such texts.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "internal/base/text.hpp"

namespace velmor::testing {

struct TreeOptions {
  // Paths written below the root ("/etc/x") instead of whole.
  bool relative = false;
  // Entries left out: scratch files whose bytes are whatever was tried last.
  std::function<bool(const std::filesystem::path&)> skip = {};
  // Files listed by name only, without their bytes.
  std::function<bool(const std::filesystem::path&)> nameOnly = {};
};

// One sorted line per entry below `root`, "path = bytes" for files, each
// line ending in a new line.
inline std::string treeText(const std::string& root, const TreeOptions& options = {}) {
  std::vector<std::string> lines;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (options.skip && options.skip(e.path())) continue;
    std::string line = options.relative ? e.path().string().substr(root.size()) : e.path().string();
    if (e.is_regular_file() && !(options.nameOnly && options.nameOnly(e.path()))) {
      std::ifstream in(e.path(), std::ios::binary);
      line += " = " + std::string(std::istreambuf_iterator<char>(in), {});
    }
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The lines only one side has, marked "-" (expected) and "+" (got).
inline std::string lineDiff(const std::string& want, const std::string& got) {
  auto lines = [](const std::string& text) {
    auto v = base::split(text, '\n');
    return std::multiset<std::string>(v.begin(), v.end());
  };
  auto a = lines(want), b = lines(got);
  std::string out;
  for (const auto& l : a) {
    if (!b.count(l)) out += "- " + l.substr(0, 160) + "\n";
  }
  for (const auto& l : b) {
    if (!a.count(l)) out += "+ " + l.substr(0, 160) + "\n";
  }
  return out;
}

// The router's state without its numbered server tables, which stay in
// the kernel however empty once made.
inline std::string withoutServerTables(const std::string& stateText) {
  std::string out;
  for (const auto& line : base::split(stateText, '\n')) {
    if (!line.starts_with("table -4 2")) out += line + "\n";
  }
  return out;
}

}  // namespace velmor::testing
