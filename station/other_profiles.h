// The other profiles' pools and audit lists, for a command that found its own empty: the
// one line that names those that hold data, so that a wrong --profile is not silent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "station.h"

namespace provctl {

// A key of other profiles than the chosen one that holds data.
struct OtherProfilesKey {
  std::string key;
  std::vector<std::string> profiles;  // option names ("full", "a"), in the --profile order
  std::uint64_t count = 0;
};

// "list mac_batch_audit_xw is empty, but mac_batch_audit_qib holds 2209 records (--profile
// full, a or c)"; empty when no other key holds data. what: "list" or "pool"; unit and
// units: "record" and "records", "entry" and "entries". Pure.
std::string other_profiles_line(std::string_view what, std::string_view empty_key,
                                const std::vector<OtherProfilesKey>& others, std::string_view unit,
                                std::string_view units);

// The other profiles' audit lists that hold records: with a batch, each profile's list of
// that batch as the profile reads the batch (a serial with its letter in lower case takes
// the capital). Lists named as the station's own are left out.
std::vector<OtherProfilesKey> other_audit_lists(const Connection& conn, const Station& station,
                                                const std::string& batch);

// The other profiles' pools that hold entries (hash fields, and for the MAC profiles the
// POOL:BATCH string keys).
std::vector<OtherProfilesKey> other_pools(const Connection& conn, const Station& station);

}  // namespace provctl
