// The site's MAC address blocks in the mapping service: one hash shared by every profile
// and station, kBlocksKey, a field per block ("FIRST-LAST" in colon form) holding its mark
// (how many of its addresses are handed out, in decimal). What reads them and the pools
// for them: provctl blocks, assign, import's refusal of a MAC inside a block, check's lost
// marks and the dashboard's summary.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audit_aggregate.h"
#include "mac_block.h"
#include "mapping.h"
#include "render.h"
#include "station.h"

namespace provctl {

inline constexpr const char* kBlocksKey = "mac_blocks";

// The replies of a transaction whose MULTI, queued commands and EXEC were appended: false
// when a watched key changed meanwhile (nothing written). Throws Failure on an error reply.
bool exec_queued(const Connection& conn, std::size_t queued);

// The registered blocks in their order (HGETALL, WATCHed first when watch is set). Throws
// Failure for a field that is no block or a mark that is no number of its addresses.
std::vector<BlockState> read_blocks(const Connection& conn, bool watch);

// Every profile's factory default MAC: never in a block.
std::vector<ReservedMac> reserved_macs();

// The pools the station knows: its own first, then every profile's.
std::vector<std::pair<std::string, const prov::BuildProfile*>> known_pools(const Station& st);

// Reads every pool the station knows as its boards read it (the hash, then the string
// keys POOL:BATCH of the profiles that have them), each key WATCHed before it is read when
// watch is set. visit gets the pool's index in known_pools(st). Returns the MACs of
// blocks that any batch holds, sorted, each once.
using PoolVisitor = std::function<void(std::size_t pool_index, const MappingEntry& e, const BoardValue& v)>;
std::vector<Mac> read_held_in_blocks(const Connection& conn, const Station& st,
                                     const std::vector<BlockState>& blocks, bool watch,
                                     const PoolVisitor& visit = {});

// The blocks with their use as the mapping service holds them (for the dashboard).
BlocksSummary blocks_summary(const Connection& conn);
// The summary as the dashboard's JSON shows it: {"size","left","low","blocks":[...]}.
nlohmann::ordered_json blocks_summary_view(const BlocksSummary& summary);

// The dashboard's finding when the blocks together have less than kBlocksLowShare left.
Finding blocks_low_finding(const BlocksSummary& summary);

// check's section of the blocks whose mark is below an address in use (rows block, mark,
// highest_in_use), with every pool read; none when no block is registered or the account
// may not read the blocks (and, after a line saying so, when it may not read a pool).
std::optional<Section> lost_marks_section(const Connection& conn, const Station& st);

// "the block R has handed out N addresses but X is in use in it" for the first lost mark,
// or empty: assign refuses to run while a block's mark is lost.
std::string lost_mark_message(const std::vector<BlockState>& blocks, const std::vector<Mac>& held);

}  // namespace provctl
