// What provctl check shows of a mapping service behind sentinels: the master it reached,
// the replicas that master reports with their lag, and what each sentinel names.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "render.h"
#include "station.h"
#include "text/sentinel_text.h"

namespace provctl {

struct SentinelView {
  std::string sentinel;               // "host:port"
  std::optional<std::string> master;  // the master it names; nullopt: no answer
};

struct Topology {
  std::string master;                                            // "host:port" of the server reached
  std::optional<std::vector<prov::RedisReplicaState>> replicas;  // nullopt: INFO gave nothing
  std::vector<SentinelView> sentinels;
};

// Reads it over conn (a connection the sentinels led to) and from each of st's sentinels
// in turn, each asked on its own; one that does not answer is reported, not fatal.
Topology read_topology(const Connection& conn, const Station& st);

// The sections "topology" (role, address, state, lag_bytes, lag_seconds: the master, then
// each replica; a lag the master does not know is left empty) and "sentinels" (sentinel,
// names_master, agrees: whether it names the server reached).
std::vector<Section> topology_sections(const Topology& topology);

}  // namespace provctl
