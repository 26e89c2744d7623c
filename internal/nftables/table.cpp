#include "internal/nftables/table.hpp"

#include <fmt/format.h>

#include "internal/base/fs.hpp"
#include "internal/base/text.hpp"
#include "internal/statefile/statefile.hpp"

namespace velmor::nftables {

using base::fail;

OwnedTable::OwnedTable(std::string family, std::string name, std::string scriptPath, unsigned dirMode,
                       std::string failure)
    : family_(std::move(family)),
      name_(std::move(name)),
      scriptPath_(std::move(scriptPath)),
      dirMode_(dirMode),
      failure_(std::move(failure)) {}

base::Result<bool> OwnedTable::exists(const base::Context& ctx, base::CommandRunner& runner) const {
  // Tersely: only whether it is there matters, and a table's set elements
  // (thousands of blocked addresses) would make the listing cost as much
  // as a load.
  auto listed = runner.Run(ctx, "nft", {"--terse", "list", "table", family_, name_});
  if (listed.ok()) return true;
  if (base::toLower(listed.output + " " + listed.error->text()).find("no such file") != std::string::npos) {
    return false;
  }
  return fail(failure_);
}

base::Status OwnedTable::apply(const base::Context& ctx, base::CommandRunner& runner,
                               const std::string& script) const {
  VELMOR_ASSIGN_OR_RETURN(bool present, exists(ctx, runner));
  // nft refuses to delete a table that is not there; with the deletion in
  // the same file the swap is one transaction.
  const std::string text = present ? fmt::format("delete table {} {}\n{}", family_, name_, script) : script;
  if (!base::mkdirAll(base::dirName(scriptPath_), dirMode_) ||
      !statefile::Bytes(scriptPath_, text, 0600, statefile::kNoReader)) {
    return fail(failure_);
  }
  // The check keeps a script nft would refuse from ever reaching the load;
  // a failed load is one transaction too and leaves the old table.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--check", "--file", scriptPath_},
                                               std::vector<std::string>{"--file", scriptPath_}}) {
    if (!runner.Run(ctx, "nft", args).ok()) return fail(failure_);
  }
  return {};
}

base::Result<std::string> OwnedTable::readBack(const base::Context& ctx, base::CommandRunner& runner) const {
  auto out = runner.Run(ctx, "nft", {"--stateless", "list", "table", family_, name_});
  if (!out.ok() || out.output.find(fmt::format("table {} {}", family_, name_)) == std::string::npos) {
    return fail(failure_);
  }
  return std::move(out.output);
}

base::Status OwnedTable::remove(const base::Context& ctx, base::CommandRunner& runner) const {
  VELMOR_ASSIGN_OR_RETURN(bool present, exists(ctx, runner));
  if (!present) return {};
  if (!runner.Run(ctx, "nft", {"delete", "table", family_, name_}).ok()) return fail(failure_);
  return {};
}

}  // namespace velmor::nftables
