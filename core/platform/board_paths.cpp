/*
 * Resolves the path once, in the constructor, so c_str() only hands out the stored result.
 */
#include "platform/board_paths.h"

#include <cstdlib>
#include <cstring>

namespace prov {

#ifdef PROV_PATH_SEAM

BoardPath::BoardPath(const char* fixed) noexcept : text_{} {
  if (fixed == nullptr) return;
  const char* root = std::getenv(kBoardRootEnv);
  if (root == nullptr || root[0] == '\0' || fixed[0] != '/') root = "";
  const std::size_t root_len = std::strlen(root);
  const std::size_t fixed_len = std::strlen(fixed);
  // The terminator needs a byte too: 1023 characters in all fit, 1024 leave text_ empty.
  if (root_len + fixed_len >= sizeof text_) return;
  std::memcpy(text_, root, root_len);
  std::memcpy(text_ + root_len, fixed, fixed_len + 1);
}

const char* BoardPath::c_str() const noexcept {
  return text_;
}

#else

// Only the pointer is kept, so the caller's text must outlive this object.
BoardPath::BoardPath(const char* fixed) noexcept : text_(fixed != nullptr ? fixed : "") {}

const char* BoardPath::c_str() const noexcept {
  return text_;
}

#endif

}  // namespace prov
