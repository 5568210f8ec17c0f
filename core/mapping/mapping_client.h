// The mapping service as the flows reach it: the lookups and the audit record, each one
// operation on a connection of its own, opened from the settings main read. The openings
// are the seam: tests hand the flows an in-process service in their place.
#pragma once

#include <memory>
#include <optional>

#include "mapping/audit_log.h"
#include "mapping/mapping_service.h"
#include "mapping/mapping_settings.h"
#include "mapping/redis_conn.h"
#include "text/batch_extract.h"
#include "text/mac_text.h"
#include "text/secret_value.h"

namespace prov {

// Each program's main makes one over the settings it read and hands it to its flow; the
// openings (protected, virtual) are what a test replaces to give the flow an in-process
// service, the operations' steps and lines stay the client's own.
class MappingClient {
 public:
  // settings must outlive the client.
  explicit MappingClient(const MappingSettings& settings) noexcept : settings_(settings) {}
  MappingClient(const MappingClient&) = delete;
  MappingClient& operator=(const MappingClient&) = delete;
  virtual ~MappingClient() = default;

  const MappingSettings& settings() const noexcept { return settings_; }

  // A non-empty REDIS_MOCK_MAC answers without a connection ("[redis] use
  // REDIS_MOCK_MAC=..."; the MAC found in it, else its first 31 bytes). Otherwise one
  // connection: HGET pool batch, then GET pool:batch (query_mac). None after the lines.
  // A MAC found in a value comes back in its upper-case colon form; a mock text without
  // one comes back as it stands.
  std::optional<MacText> query_mac(const BatchText& batch) noexcept;

  // One connection, HGET pool batch only (query_mac_secret): the MAC and the secret, which
  // is never printed and is wiped when the value goes; the connection's read buffer is
  // scrubbed before it is freed. None after the lines.
  std::optional<SecretValue> query_mac_secret(const BatchText& batch) noexcept;

  // The audit record of batch and mac onto the audit key (its steps: audit_log.h):
  // directly on one connection, or through the sentinels (deliver_audit_record). 0 when
  // both pushes were accepted, then "[redis-audit] logged: <batch> | <mac>\n"; -1
  // otherwise, and at once for an empty batch or mac. Callers ignore the result: a failed
  // audit changes nothing of the provisioning.
  int audit_log(const BatchText& batch, const MacText& mac, const char* note) noexcept;

 protected:
  // The lookup's connection for batch, after its connect line ("[redis] connect host=..."
  // at once, or through the sentinels for each address they name); null after the
  // opening's lines. wipe_reader: the read buffer is scrubbed before it is freed.
  virtual std::unique_ptr<MappingService> open_lookup(const BatchText& batch, bool wipe_reader) noexcept;
  // The audit record's connection when it goes straight to one server; null after its lines.
  virtual std::unique_ptr<MappingService> open_audit() noexcept;
  // Through the sentinels (in use and well formed), the record's route; null otherwise.
  virtual std::unique_ptr<AuditRoute> open_audit_route() noexcept;

 private:
  const MappingSettings& settings_;
};

}  // namespace prov
