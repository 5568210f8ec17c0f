// What provctl check finds in a mapping, for check and for the dashboard: every value a
// board would refuse or misread (a batch no label yields, no MAC, the factory default MAC,
// a control character), and every MAC that two or more batches hold. Fed one entry at a
// time; pure. The findings are values; the report's sections and the dashboard's findings
// are built from them.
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

// Where a mapping entry stands: in the pool's hash, or under the string key POOL:BATCH.
enum class EntrySource { hash, key };
const char* source_name(EntrySource source);  // "hash", "key"

// A value a board would refuse or misread.
struct MappingProblem {
  std::string pool;
  std::string batch;  // as stored (printable() before it is shown)
  EntrySource source = EntrySource::hash;
  std::string problem;
  std::string value;  // as it may be shown (shown_value: a secret shows only its MAC part)
};

// One holder of a MAC.
struct MacHolder {
  std::string pool;
  std::string batch;  // as stored
  EntrySource source = EntrySource::hash;
};

// A MAC that two or more batches hold, its first holder first.
struct SharedMac {
  Mac mac = 0;
  std::vector<MacHolder> holders;
};

class MappingCheck {
 public:
  // pool_index names the pool in pools (the caller's list, kept for the whole check).
  explicit MappingCheck(std::vector<std::string> pools) : pools_(std::move(pools)) {}

  void visit(std::size_t pool_index, const prov::BuildProfile& profile, const MappingEntry& e);

  std::uint64_t entries() const { return entries_; }
  const std::vector<MappingProblem>& problems() const { return problems_; }
  // Each MAC held by two or more batches, in MAC order.
  std::vector<SharedMac> shared() const;
  std::size_t shared_macs() const;

 private:
  struct Holder {
    std::uint32_t pool;
    EntrySource source;
    std::string batch;
  };
  std::vector<std::string> pools_;
  std::uint64_t entries_ = 0;
  std::vector<MappingProblem> problems_;
  std::unordered_map<Mac, Holder> first_;    // the first holder of every MAC
  std::map<Mac, std::vector<Holder>> more_;  // further holders, rare
};

// Rows pool, batch, source, problem, value.
Section problems_section(const std::vector<MappingProblem>& problems);
// Rows mac, pool, batch, source: every holder of each shared MAC, the MACs in order.
Section duplicates_section(const std::vector<SharedMac>& shared);

}  // namespace provctl
