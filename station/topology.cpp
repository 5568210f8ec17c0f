/*
 * Gathers the state of a replicated mapping service and lays it out as two report tables. The
 * reading half takes the reached server's address and its replicas from the open connection, then
 * asks the configured sentinels one after another which master they name. The other half makes no
 * network call: it turns the finished Topology into rows, putting Unknown where a figure is
 * missing.
 */
#include "topology.h"

#include "mapping/redis_sentinel.h"

namespace provctl {

Topology read_topology(const Connection& conn, const Station& st) {
  Topology t;
  t.master = conn.server();
  prov::RedisReplicaState replicas[prov::kMaxReplicas];
  const int n = prov::redis_replicas(conn.get(), replicas, prov::kMaxReplicas);
  // A negative count leaves the optional unset, which later gives one "unknown" row; a count of 0
  // sets an empty vector and gives no replica row.
  if (n >= 0) t.replicas.emplace(replicas, replicas + n);

  prov::RedisOpenLines lines = opening_lines(st);
  const prov::SentinelSettings& all = st.settings.sentinel;
  for (std::size_t i = 0; i < all.count; ++i) {
    // The operation's own login (user, password, TLS), one sentinel at a time.
    prov::MappingSettings one = st.settings;
    // With the list cut to one entry, no other sentinel can answer in its place, so the answer
    // belongs to the address shown beside it.
    one.sentinel.count = 1;
    one.sentinel.sentinels[0] = all.sentinels[i];
    char name[prov::kSentinelHostSize + 8];
    prov::format_node_addr(all.sentinels[i], name, sizeof name);
    SentinelView view{name, std::nullopt};
    prov::RedisNodeAddr master{};
    if (prov::redis_sentinel_master(one, 0, &lines, &master, nullptr) == 0) {
      char text[prov::kSentinelHostSize + 8];
      prov::format_node_addr(master, text, sizeof text);
      view.master = text;
    }
    t.sentinels.push_back(std::move(view));
  }
  return t;
}

namespace {

// A negative lag means not known: -1 gives an empty cell, while 0 stays a real 0.
Cell known(long long value) {
  if (value < 0) return Unknown{};
  return static_cast<std::uint64_t>(value);
}

}  // namespace

std::vector<Section> topology_sections(const Topology& t) {
  Section nodes{"topology",
                {{"role"},
                 {"address"},
                 {"state"},
                 {"lag_bytes", ColumnType::count},
                 {"lag_seconds", ColumnType::count}},
                {}};
  nodes.rows.push_back({"master", t.master, "reached", Unknown{}, Unknown{}});
  if (!t.replicas) {
    nodes.rows.push_back(
        {"replica", "", "unknown: no INFO replication from the master", Unknown{}, Unknown{}});
  } else {
    for (const auto& r : *t.replicas) {
      char addr[prov::kSentinelHostSize + 8];
      prov::format_node_addr(r.addr, addr, sizeof addr);
      nodes.rows.push_back(
          {"replica", addr, r.online ? "online" : "not online", known(r.lag_bytes), known(r.lag_seconds)});
    }
  }
  Section sentinels{"sentinels", {{"sentinel"}, {"names_master"}, {"agrees"}}, {}};
  for (const auto& s : t.sentinels) {
    // Agreement is equality of text, so both addresses must be in the same "host:port" form.
    sentinels.rows.push_back({s.sentinel, s.master.value_or(""),
                              !s.master               ? "no answer"
                              : *s.master == t.master ? "yes"
                                                      : "no"});
  }
  return {std::move(nodes), std::move(sentinels)};
}

}  // namespace provctl
