// A table of nftables that the daemon owns whole. It is only ever replaced
// by a script rendered from recorded state, in one transaction with the
// removal of its previous version, so that there is never a moment
// without it; nothing else writes into it.
#pragma once

#include <string>

#include "internal/base/command_runner.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace velmor::nftables {

class OwnedTable {
 public:
  // `family` and `name` as nft names the table ("inet", "velmor_vpn").
  // Scripts are written to `scriptPath` through the trusted state files,
  // its directory made with `dirMode` when missing. Every failure is
  // reported as `failure` alone.
  OwnedTable(std::string family, std::string name, std::string scriptPath, unsigned dirMode, std::string failure);

  // Replaces the table by `script`, which creates it ("table <family>
  // <name> { ... }"): nft is asked tersely whether the table exists and,
  // when it does, the script starts with its deletion; the script is
  // written, checked and loaded. On any failure the previous table stays
  // in force. A failure to ask leaves the need of the deletion unknown and
  // fails too: loaded without it, the script would merge into the old
  // table and keep rules that should be gone.
  [[nodiscard]] base::Status apply(const base::Context& ctx, base::CommandRunner& runner,
                                   const std::string& script) const;
  // The table as nft lists it without counters; the failure when it cannot
  // be listed.
  [[nodiscard]] base::Result<std::string> readBack(const base::Context& ctx, base::CommandRunner& runner) const;
  // Removes the table; a table that is not there counts as removed.
  [[nodiscard]] base::Status remove(const base::Context& ctx, base::CommandRunner& runner) const;
  // Whether the table exists; the failure when nft cannot say.
  [[nodiscard]] base::Result<bool> exists(const base::Context& ctx, base::CommandRunner& runner) const;

  const std::string& name() const { return name_; }
  const std::string& scriptPath() const { return scriptPath_; }

 private:
  std::string family_;
  std::string name_;
  std::string scriptPath_;
  unsigned dirMode_;
  std::string failure_;
};

}  // namespace velmor::nftables
