// What provctl check finds in a mapping, for check and for the dashboard: every value a
// board would refuse or misread (a batch no label yields, no MAC, the factory default MAC,
// a control character), and every MAC that two or more batches hold. Fed one entry at a
// time; pure.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "mapping.h"
#include "render.h"
#include "text/build_profile.h"
#include "value_rules.h"

namespace provctl {

class MappingCheck {
 public:
  // pool_index names the pool in pools (the caller's list, kept for the whole check).
  explicit MappingCheck(std::vector<std::string> pools) : pools_(std::move(pools)) {}

  void visit(std::size_t pool_index, const prov::BuildProfile& profile, const MappingEntry& e);

  std::uint64_t entries() const { return entries_; }
  // Rows pool, batch, source ("hash" or "key"), problem, value (a secret shows only its
  // MAC part).
  const Section& problems() const { return problems_; }
  // Rows mac, pool, batch, source, in MAC order: each MAC held by two or more batches.
  Section duplicates() const;
  std::size_t shared_macs() const;

 private:
  struct Holder {
    std::uint32_t pool;
    bool from_hash;
    std::string batch;
  };
  std::vector<std::string> pools_;
  std::uint64_t entries_ = 0;
  Section problems_{"problems", {"pool", "batch", "source", "problem", "value"}, {}, {}};
  std::unordered_map<Mac, Holder> first_;    // the first holder of every MAC
  std::map<Mac, std::vector<Holder>> more_;  // further holders, rare
};

}  // namespace provctl
