/*
 * Judges mapping entries one at a time as a board would read them, gathers the problems and the
 * MACs held more than once, and lays both out as report rows. The first holder of each MAC and its
 * further holders sit in two maps, so one pass over the entries finds the shared ones; which
 * holder counts as first depends on the order of the visits.
 */
#include "mapping_check.h"

namespace provctl {

const char* source_name(EntrySource source) {
  return source == EntrySource::hash ? "hash" : "key";
}

void MappingCheck::visit(std::size_t pool_index, const prov::BuildProfile& profile, const MappingEntry& e) {
  ++entries_;
  const bool secret = profile.edition == prov::Edition::secret;
  const std::string& pool = pools_[pool_index];
  const EntrySource source = e.from_hash ? EntrySource::hash : EntrySource::key;
  const BoardValue v = read_board_value(e.value, secret, profile);
  const BatchCheck b = check_batch(e.batch, profile.serial_prefix);
  // A batch may pass the check yet be stored in another spelling than the one boards look up,
  // which is a problem too. The value is judged separately, so one entry can add two problems.
  if (!b.ok || b.batch != e.batch) {
    problems_.push_back(MappingProblem{
        pool, std::string(e.batch), source,
        "no label yields this batch number: " + (b.ok ? "boards look up " + b.batch : b.reason),
        shown_value(e.value, secret)});
  }
  if (!v.problem.empty()) {
    problems_.push_back(
        MappingProblem{pool, std::string(e.batch), source, v.problem, shown_value(e.value, secret)});
  }
  if (!v.holds_mac) return;
  Holder h{static_cast<std::uint32_t>(pool_index), source, std::string(e.batch)};
  const auto [it, added] = first_.try_emplace(v.mac, h);
  if (added) return;
  // One batch under the hash and its string key is one holder.
  const auto same = [&](const Holder& o) { return o.pool == h.pool && o.batch == h.batch; };
  if (same(it->second)) return;
  // The list is made only after a second holder is certain, so each MAC in more_ has at least two
  // holders and shared_macs can return its size.
  auto& more = more_[v.mac];
  for (const auto& o : more) {
    if (same(o)) return;
  }
  more.push_back(std::move(h));
}

std::vector<SharedMac> MappingCheck::shared() const {
  std::vector<SharedMac> out;
  out.reserve(more_.size());
  for (const auto& [mac, list] : more_) {
    SharedMac s{mac, {}};
    const auto add = [&](const Holder& h) {
      s.holders.push_back(MacHolder{pools_[h.pool], h.batch, h.source});
    };
    // at finds the MAC here, because visit puts it in first_ before more_.
    add(first_.at(mac));
    for (const auto& h : list) add(h);
    out.push_back(std::move(s));
  }
  return out;
}

std::size_t MappingCheck::shared_macs() const {
  return more_.size();
}

Section problems_section(const std::vector<MappingProblem>& problems) {
  Section s{"problems", {{"pool"}, {"batch"}, {"source"}, {"problem"}, {"value"}}, {}};
  s.rows.reserve(problems.size());
  for (const auto& p : problems) {
    s.rows.push_back({p.pool, printable(p.batch), source_name(p.source), p.problem, p.value});
  }
  return s;
}

Section duplicates_section(const std::vector<SharedMac>& shared) {
  Section s{"duplicates", {{"mac"}, {"pool"}, {"batch"}, {"source"}}, {}};
  for (const auto& m : shared) {
    for (const auto& h : m.holders) {
      s.rows.push_back({mac_to_colon(m.mac), h.pool, printable(h.batch), source_name(h.source)});
    }
  }
  return s;
}

}  // namespace provctl
