// The sentinel list setting and the replication report on arbitrary text: entries within
// their capacities that read back the same, or a reason and nothing.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "text/sentinel_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = fuzz::as_text(data, size);

  prov::SentinelSettings s{};
  const int rc = prov::parse_sentinel_settings(text.c_str(), nullptr, &s);
  // Three outcomes are told apart: 0 with in_use set gives entries, 0 without it gives none and no
  // error, and -1 gives a reason with in_use still set.
  if (rc == 0 && s.in_use) {
    FUZZ_CHECK(s.error == nullptr);
    FUZZ_CHECK(s.count >= 1 && s.count <= prov::kMaxSentinels);
    FUZZ_CHECK(std::strcmp(s.master_name, "mapping") == 0);
    // The entries written out as a list parse to the same entries.
    std::string again;
    for (std::size_t i = 0; i < s.count; ++i) {
      const prov::RedisNodeAddr& a = s.sentinels[i];
      // A host that fills its array without a NUL gives len == kSentinelHostSize and fails the
      // next check, before strchr and strcmp rely on the terminator.
      const std::size_t len = strnlen(a.host, prov::kSentinelHostSize);
      FUZZ_CHECK(len >= 1 && len < prov::kSentinelHostSize);
      FUZZ_CHECK(a.port >= 1 && a.port <= 65535);
      FUZZ_CHECK(std::strchr(a.host, ' ') == nullptr && std::strchr(a.host, ',') == nullptr);
      char entry[prov::kSentinelHostSize + 16];
      prov::format_node_addr(a, entry, sizeof entry);
      // Entries are joined with ',' and no space, which is why a host holding either was refused
      // above: it could split differently when parsed again.
      again += (i == 0 ? "" : ",") + std::string(entry);
    }
    prov::SentinelSettings t{};
    FUZZ_CHECK(prov::parse_sentinel_settings(again.c_str(), nullptr, &t) == 0);
    FUZZ_CHECK(t.count == s.count);
    for (std::size_t i = 0; i < s.count; ++i) {
      FUZZ_CHECK(std::strcmp(t.sentinels[i].host, s.sentinels[i].host) == 0);
      FUZZ_CHECK(t.sentinels[i].port == s.sentinels[i].port);
    }
  } else if (rc == 0) {
    FUZZ_CHECK(s.count == 0 && s.error == nullptr);
  } else {
    FUZZ_CHECK(rc == -1 && s.in_use && s.error != nullptr && s.count == 0);
  }

  // The same text goes to the second parser whatever the first one returned. Checking n against
  // the capacity of 3 first keeps the loop inside the array.
  prov::RedisReplicaState replicas[3];
  const std::size_t n = prov::parse_replication_info(text.c_str(), replicas, 3);
  FUZZ_CHECK(n <= 3);
  for (std::size_t i = 0; i < n; ++i) {
    FUZZ_CHECK(replicas[i].addr.port >= 1 && replicas[i].addr.port <= 65535);
    FUZZ_CHECK(replicas[i].lag_bytes >= -1);
  }
  return 0;
}
