// The dashboard's page, style sheet and script, embedded in the program at build time
// (cmake/EmbedAssets.cmake writes the arrays from station/serve/web), served from memory.
#pragma once

#include <cstddef>
#include <string_view>

namespace provctl::serve {

struct WebAsset {
  const char* path;  // as requested, "/app.js"
  const char* content_type;
  const unsigned char* data;
  std::size_t size;
};

extern const WebAsset kWebAssets[];
extern const std::size_t kWebAssetCount;

// The asset served at path, or nullptr.
inline const WebAsset* find_web_asset(std::string_view path) {
  for (std::size_t i = 0; i < kWebAssetCount; ++i) {
    if (path == kWebAssets[i].path) return &kWebAssets[i];
  }
  return nullptr;
}

}  // namespace provctl::serve
