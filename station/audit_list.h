// Reading an audit list page by page, oldest record first. The boards push at the head, so
// the pages are taken by index from the tail (LRANGE -k-n -k-1): records pushed while the
// list is read move nothing that is still to be read. The same reader then follows the
// list, reading only what was pushed since.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "station.h"

namespace provctl {

inline constexpr std::int64_t kAuditPage = 10000;

class AuditListReader {
 public:
  explicit AuditListReader(std::string key) : key_(std::move(key)) {}

  struct Progress {
    std::uint64_t records = 0;  // records visited by this call
    bool restarted = false;     // the list is shorter than what was read: read from its start
  };
  // Visits every record not yet read, oldest first. before_reading, when given, learns how
  // many records are about to be read.
  Progress read_new(const Connection& conn, const std::function<void(std::string_view)>& visit,
                    const std::function<void(std::uint64_t)>& before_reading = {});

  std::uint64_t consumed() const { return consumed_; }
  const std::string& key() const { return key_; }

 private:
  std::string key_;
  std::uint64_t consumed_ = 0;
};

}  // namespace provctl
