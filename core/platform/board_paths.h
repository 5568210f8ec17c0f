// Where the fixed board paths (the interfaces file, the scanner device, the sysfs GPIO
// files, the files under /root, /opt and /tmp) really are.
//
// In a release build a BoardPath is the fixed path itself. A build with PROV_PATH_SEAM
// (tests and the demo) resolves every fixed path below $PROV_BOARD_ROOT when that is set
// and non-empty, so the real programs run against a simulated board in a directory.
// Only fixed absolute paths of the board go through here: a path given on a command line
// is used as it stands.
#pragma once

#include <cstddef>

namespace prov {

inline constexpr const char kBoardRootEnv[] = "PROV_BOARD_ROOT";
inline constexpr std::size_t kBoardPathSize = 1024;

class BoardPath {
 public:
  explicit BoardPath(const char* fixed) noexcept;
  // The resolved path. Empty (so that every open fails) when the resolved path would not
  // fit kBoardPathSize; never a cut path.
  const char* c_str() const noexcept;

 private:
#ifdef PROV_PATH_SEAM
  char text_[kBoardPathSize];
#else
  const char* text_;
#endif
};

}  // namespace prov
