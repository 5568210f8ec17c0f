// Asking the mapping service which MAC (and, for secretprov, which secret) belongs to a
// batch number. Diagnostics on stderr begin with "[redis] ".
#pragma once

#include <cstddef>

#include "text/build_profile.h"
#include "mapping/mapping_service.h"
#include "text/secret_value.h"

namespace prov {

inline constexpr std::size_t kValueShownBytes = 128;

// REDIS_MOCK_MAC (non-empty) answers without a connection. Otherwise HGET pool batch,
// then GET pool:batch; the first value in which find_mac finds a MAC wins.
// 0 with the colon form in mac_out (kMacBufSize bytes); -1 with mac_out as it was.
int redis_query_mac(const BuildProfile& profile, const char* batch, char* mac_out) noexcept;

// HGET pool batch only; the value must have its first ':' at index 12: the twelve bytes
// before it are the MAC (upper-cased colon form into mac_out), at most 127 bytes after it
// the secret (secret_out, kSecretSize bytes). The secret is never printed: "******"
// stands wherever it would show. 0, or -1 with both outputs cleared.
int redis_query_mac_secret(const BuildProfile& profile, const char* batch, char* mac_out,
                           char* secret_out) noexcept;

// The two lookups over a service already open (pool and batch as the callers chose them),
// with the same lines and results; redis_query_mac_secret's outputs are cleared by it
// before it opens the connection, and query_mac_secret expects them cleared.
int query_mac(MappingService& service, const char* pool, const char* batch, char* mac_out) noexcept;
int query_mac_secret(MappingService& service, const char* pool, const char* batch, char* mac_out,
                     char* secret_out) noexcept;

}  // namespace prov
