/*
 * Checks mapping entries one at a time: each goes through read_board_value and check_batch, and
 * what they object to becomes a problem row. A value that holds a MAC is also filed under that
 * MAC, the first holder in first_ and further ones in more_. So more_ has just the MACs held by
 * two or more batches, and duplicates() joins the two maps again.
 */
#include "mapping_check.h"

namespace provctl {

void MappingCheck::visit(std::size_t pool_index, const prov::BuildProfile& profile, const MappingEntry& e) {
  ++entries_;
  const bool secret = profile.edition == prov::Edition::secret;
  const std::string& pool = pools_[pool_index];
  const std::string source = e.from_hash ? "hash" : "key";
  const BoardValue v = read_board_value(e.value, secret, profile);
  const BatchCheck b = check_batch(e.batch, profile.serial_prefix);
  if (!b.ok || b.batch != e.batch) {
    problems_.rows.push_back(
        {pool, printable(e.batch), source,
         "no label yields this batch number: " + (b.ok ? "boards look up " + b.batch : b.reason),
         shown_value(e.value, secret)});
  }
  if (!v.problem.empty()) {
    problems_.rows.push_back({pool, printable(e.batch), source, v.problem, shown_value(e.value, secret)});
  }
  // A refused batch number does not end the visit: its MAC still counts as held.
  if (!v.holds_mac) return;
  Holder h{static_cast<std::uint32_t>(pool_index), e.from_hash, std::string(e.batch)};
  const auto [it, added] = first_.try_emplace(v.mac, h);
  if (added) return;
  // One batch under the hash and its string key is one holder.
  const auto same = [&](const Holder& o) { return o.pool == h.pool && o.batch == h.batch; };
  if (same(it->second)) return;
  auto& more = more_[v.mac];
  // HSCAN may return a field twice, so a holder already listed is not added again.
  for (const auto& o : more) {
    if (same(o)) return;
  }
  more.push_back(std::move(h));
}

Section MappingCheck::duplicates() const {
  Section dups{"duplicates", {"mac", "pool", "batch", "source"}, {}, {}};
  for (const auto& [mac, list] : more_) {
    const auto row = [&, &mac = mac](const Holder& h) {
      dups.rows.push_back(
          {mac_to_colon(mac), pools_[h.pool], printable(h.batch), h.from_hash ? "hash" : "key"});
    };
    // at() finds the MAC: visit adds to more_ only after first_ has it.
    row(first_.at(mac));
    for (const auto& h : list) row(h);
  }
  return dups;
}

std::size_t MappingCheck::shared_macs() const {
  return more_.size();
}

}  // namespace provctl
