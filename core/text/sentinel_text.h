// The texts of a Sentinel deployment, apart from any socket: the sentinel list setting
// ("host:port[,host:port...]"), the master name, and the replication report of a master
// (INFO replication). Fed text, they give fixed-size records or a reason for refusal.
#pragma once

#include <cstddef>

namespace prov {

inline constexpr std::size_t kMaxSentinels = 16;
inline constexpr std::size_t kSentinelHostSize = 256;
inline constexpr std::size_t kSentinelMasterNameSize = 128;
inline constexpr std::size_t kMaxReplicas = 16;
inline constexpr const char* kSentinelMasterNameDefault = "mapping";

// One server address: a host name or address (IPv6 without its brackets) and a TCP port.
struct RedisNodeAddr {
  char host[kSentinelHostSize];
  int port;
};

// The sentinel setting of one operation. in_use is false when the setting is unset or
// empty: the connection then goes straight to REDIS_HOST as without sentinels. When the
// setting is in use but cannot be used, error holds why (a fixed text) and no connection
// is made: a mistyped list must not quietly fall back to another server.
struct SentinelSettings {
  bool in_use;
  const char* error;
  std::size_t count;
  RedisNodeAddr sentinels[kMaxSentinels];
  char master_name[kSentinelMasterNameSize];
};

// Parses the list "host:port[,host:port...]" (blanks around an entry are ignored; an IPv6
// address is written in brackets, "[::1]:26379"; ports 1 to 65535) and the master name
// (null or empty: "mapping"). list null or empty (blanks only): in_use false, 0. Otherwise
// in_use true, and 0 with every entry filled, or -1 with count 0 and error set: "empty
// entry", "missing port", "bad port", "bad host" (a blank, control byte or stray bracket,
// or a colon outside brackets), "host too long", "too many sentinels", "master name too long".
int parse_sentinel_settings(const char* list, const char* master_name, SentinelSettings* out) noexcept;

// "host:port" of an address into out (size bytes; cut when it does not fit), "[v6]:port"
// for an IPv6 address.
void format_node_addr(const RedisNodeAddr& addr, char* out, std::size_t size) noexcept;

// A replica as its master reports it.
struct RedisReplicaState {
  RedisNodeAddr addr;
  bool online;          // state=online
  long long lag_bytes;  // master_repl_offset minus the replica's offset (0 when ahead, -1 unknown)
  long lag_seconds;     // seconds since the replica last acknowledged; -1 when not given
};

// The replicas listed in the text of INFO replication ("slaveN:ip=...,port=...,
// state=...,offset=...,lag=..." lines and "master_repl_offset:"), at most max of them.
// Returns how many were filled; lines that do not parse are left out.
std::size_t parse_replication_info(const char* text, RedisReplicaState* out, std::size_t max) noexcept;

}  // namespace prov
