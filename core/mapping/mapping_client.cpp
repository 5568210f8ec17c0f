/*
 * Settings are checked before a connection is tried: a refusal returns a null context and
 * redis_open is not reached.
 */
#include "mapping/mapping_client.h"

namespace prov {

RedisContextPtr open_mapping_connection(const MappingSettings& settings, RedisVariant variant,
                                        const RedisAnnouncer* announce) noexcept {
  if (refuse_unusable_settings(settings, redis_variant_prefix(variant))) return RedisContextPtr{};
  return redis_open(settings, variant, announce);
}

}  // namespace prov
