// The generated table behind config/assets.h.
#pragma once

#include <cstddef>
#include <vector>

namespace q7 {

struct EmbeddedAsset {
  const char* path;
  const unsigned char* data;
  size_t stored_size;
  size_t plain_size;
  bool compressed;
};

const std::vector<EmbeddedAsset>& embedded_assets();

}  // namespace q7
