/*
 * Looks for data under the other profiles' default keys and words the finds as one hint. The keys
 * are gathered once each with the profiles that share them, then counted on the server, and those
 * with a count of 0 are dropped before the line is built. A refused count is taken as 0, while a
 * broken connection is passed on to the caller.
 */
#include "other_profiles.h"

#include <functional>

#include "mapping.h"
#include "value_rules.h"

namespace provctl {

namespace {

// The order here is the order of the profiles in the hint, and each name must be one that
// profile_by_name knows, since its result is dereferenced at once.
constexpr const char* kProfileNames[] = {"full", "a", "b", "c", "secret"};

// The other profiles' keys (key_of gives a profile's, empty for none), each once with the
// profiles that use it, the station's own left out.
std::vector<OtherProfilesKey> keys_of_other_profiles(
    const std::string& own_key, const std::function<std::string(const prov::BuildProfile&)>& key_of) {
  std::vector<OtherProfilesKey> out;
  for (const char* name : kProfileNames) {
    const std::string key = key_of(*profile_by_name(name));
    if (key.empty() || key == own_key) continue;
    bool seen = false;
    for (auto& k : out) {
      if (k.key == key) {
        k.profiles.emplace_back(name);
        seen = true;
      }
    }
    // count stays 0 until the caller has asked the server.
    if (!seen) out.push_back({key, {name}, 0});
  }
  return out;
}

// A count the server gives; 0 when it refuses (an account that may not read that key): the
// line is a hint, it never ends the command.
std::uint64_t integer_reply(const Connection& conn, const std::vector<std::string_view>& argv) {
  try {
    const prov::RedisReplyPtr r = conn.command(argv);
    // Another reply type or a negative number gives 0 instead of wrapping into a huge unsigned
    // count.
    return r->type == REDIS_REPLY_INTEGER && r->integer > 0 ? static_cast<std::uint64_t>(r->integer) : 0;
  } catch (const Failure&) {
    // A refusal concerns this key alone, but a lost connection would fail the next counts too.
    if (conn.broken()) throw;
    return 0;
  }
}

std::uint64_t string_key_count(const Connection& conn, const std::string& pool) {
  try {
    // Redis has no count by pattern, so the names are listed and counted.
    return scan_string_keys(conn, pool).size();
  } catch (const Failure&) {
    if (conn.broken()) throw;
    return 0;
  }
}

std::vector<OtherProfilesKey> holding(std::vector<OtherProfilesKey> keys) {
  std::vector<OtherProfilesKey> out;
  for (auto& k : keys) {
    if (k.count > 0) out.push_back(std::move(k));
  }
  return out;
}

// The batch as a profile reads it; empty when that profile would refuse it.
std::string batch_of(const std::string& batch, const prov::BuildProfile& profile) {
  const BatchCheck b = check_batch(batch, profile.serial_prefix);
  return b.ok ? b.batch : std::string();
}

}  // namespace

std::string other_profiles_line(std::string_view what, std::string_view empty_key,
                                const std::vector<OtherProfilesKey>& others, std::string_view unit,
                                std::string_view units) {
  if (others.empty()) return {};
  std::string line = std::string(what) + " " + printable(empty_key) + " is empty, but ";
  for (std::size_t i = 0; i < others.size(); ++i) {
    const OtherProfilesKey& k = others[i];
    // The last of several keys is joined by "and", the last of several profiles by "or", as in
    // "full, a or c".
    if (i > 0) line += i + 1 == others.size() ? " and " : ", ";
    line += printable(k.key) + " holds " + std::to_string(k.count) + " " +
            std::string(k.count == 1 ? unit : units) + " (--profile ";
    for (std::size_t p = 0; p < k.profiles.size(); ++p) {
      if (p > 0) line += p + 1 == k.profiles.size() ? " or " : ", ";
      line += k.profiles[p];
    }
    line += ")";
  }
  return line;
}

std::vector<OtherProfilesKey> other_audit_lists(const Connection& conn, const Station& station,
                                                const std::string& batch) {
  const auto list_of = [&](const std::string& audit_key, const prov::BuildProfile& profile) -> std::string {
    if (batch.empty()) return audit_key;
    const std::string b = batch_of(batch, profile);
    // An empty name makes keys_of_other_profiles leave this profile out.
    return b.empty() ? std::string() : audit_key + ":" + b;
  };
  std::vector<OtherProfilesKey> keys =
      keys_of_other_profiles(list_of(station.audit_key, *station.profile),
                             [&](const prov::BuildProfile& p) { return list_of(p.audit_key_default, p); });
  for (auto& k : keys) k.count = integer_reply(conn, {"LLEN", k.key});
  return holding(std::move(keys));
}

std::vector<OtherProfilesKey> other_pools(const Connection& conn, const Station& station) {
  std::vector<OtherProfilesKey> keys = keys_of_other_profiles(
      station.pool, [](const prov::BuildProfile& p) { return p.mapping_pool_default; });
  for (auto& k : keys) {
    k.count = integer_reply(conn, {"HLEN", k.key});
    // secret stands last in kProfileNames, so it is at the front only when no other profile shares
    // this pool.
    const prov::BuildProfile& profile = *profile_by_name(k.profiles.front());
    // A batch held both as a field and as a string key adds 2.
    if (profile.edition != prov::Edition::secret) k.count += string_key_count(conn, k.key);
  }
  return holding(std::move(keys));
}

}  // namespace provctl
