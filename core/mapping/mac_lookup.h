// Asking the mapping service which MAC (and, for secretprov, which secret) belongs to a
// batch number. Diagnostics on stderr begin with "[redis] ".
#pragma once

#include <cstddef>
#include <optional>

#include "mapping/mapping_service.h"
#include "text/batch_extract.h"
#include "text/mac_text.h"
#include "text/secret_value.h"

namespace prov {

inline constexpr std::size_t kValueShownBytes = 128;
// What the secret lookup's value line shows for a value not of the form
// "<12 hex digits>:<secret>": none of its bytes.
inline constexpr const char kSecretValueHidden[] = "****** (not <12 hex digits>:<secret>)";

// The two lookups over a service already open (pool and batch as the callers chose them;
// MappingClient opens one per lookup, mapping_client.h).
//
// query_mac: HGET pool batch, then GET pool:batch; the first value in which a MAC is found
// (find_mac) wins, in the upper-case colon form. None after "[redis] not found or value
// not parsable as MAC".
std::optional<MacText> query_mac(MappingService& service, const char* pool, const BatchText& batch) noexcept;

// query_mac_secret: HGET pool batch only; the value must have its first ':' at index 12:
// the twelve bytes before it are the MAC (upper-cased colon form), at most 127 bytes after
// it the secret. The secret is never printed: "******" stands wherever it would show, and
// the reply's bytes are wiped before they are freed. None after "[redis] not found or
// value not parsable".
std::optional<SecretValue> query_mac_secret(MappingService& service, const char* pool,
                                            const BatchText& batch) noexcept;

}  // namespace prov
