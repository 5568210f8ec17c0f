// Reading the mapping as the boards see it: the pool hash (HSCAN) and the "POOL:BATCH"
// string keys the MAC provisioners fall back to (SCAN, never KEYS), page by page.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "station.h"
#include "value_rules.h"

namespace provctl {

inline constexpr int kScanCount = 10000;

struct MappingEntry {
  std::string_view batch;
  std::string_view value;
  bool from_hash = true;  // false: the string key POOL:BATCH
};

using MappingVisitor = std::function<void(const MappingEntry&)>;

// Every field of the hash, one page of HSCAN at a time.
void scan_hash(const Connection& conn, const std::string& pool, const MappingVisitor& visit);

// The names of the string keys "POOL:*" (glob characters of the pool escaped).
std::vector<std::string> scan_string_keys(const Connection& conn, const std::string& pool);

// The values of those keys (GET, pipelined); keys that are no strings (or gone) are skipped.
void read_string_keys(const Connection& conn, const std::string& pool, const std::vector<std::string>& keys,
                      const MappingVisitor& visit);

// WATCH on each key, in commands of a bounded size.
void watch_keys(const Connection& conn, const std::vector<std::string>& keys);

// Every entry of pool as a board reads it: the hash, then, with string_keys (the MAC
// provisioners' fallback; the secret form reads the hash only), the string keys. watched:
// the string keys are watched before they are read, so that a change after the read fails
// the caller's transaction (the caller watches the pool itself). Returns how many string
// keys were read.
std::size_t visit_pool(const Connection& conn, const std::string& pool, bool string_keys, bool watched,
                       const MappingVisitor& visit);

}  // namespace provctl

namespace provctl {

// What the boards read for each batch now (HGET, then GET POOL:BATCH where the hash holds
// no MAC; the secret form reads the hash only), pipelined, visited in the order given with
// their index. found is nullopt when the boards would find nothing.
void lookup_batches(const Connection& conn, const Station& station, const std::vector<std::string>& batches,
                    const std::function<void(std::size_t index, std::optional<Mac> found)>& visit);
// The same for count batches named one at a time by batch_at, so that a large set of them
// is never copied whole.
void lookup_batches(const Connection& conn, const Station& station, std::size_t count,
                    const std::function<std::string_view(std::size_t index)>& batch_at,
                    const std::function<void(std::size_t index, std::optional<Mac> found)>& visit);

}  // namespace provctl

namespace provctl {

// As lookup_batches, for the secret form, without the secret ever leaving the mapping
// service: a server-side script returns only the first 13 bytes of each value (the twelve
// MAC digits and the ':'). Throws Failure when the service refuses the script.
void lookup_batches_mac_part(const Connection& conn, const Station& station,
                             const std::vector<std::string>& batches,
                             const std::function<void(std::size_t index, std::optional<Mac> found)>& visit);

}  // namespace provctl
