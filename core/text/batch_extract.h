// Taking the batch number (or device serial) out of a scan text.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "text/fixed_text.h"

namespace prov {

inline constexpr std::size_t kBatchSize = 128;  // 1 to 127 characters and a NUL

using BatchText = FixedText<kBatchSize>;

// The serial rule (prefix letter in either case and 14 ASCII digits, leftmost match, stored
// with the capital letter), then the keyword rule ("batch", "Batch", "BATCH", "批次", each
// followed by a separator run of ' ', '=', ':' and the full-width colon, then 1 to 127
// value characters [A-Za-z0-9_-]). The batch number, or none when neither rule finds one.
// Prints nothing. prefix is the build profile's serial_prefix (a capital letter).
std::optional<BatchText> find_batch(std::string_view text, char prefix) noexcept;

}  // namespace prov
