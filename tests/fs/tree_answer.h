// The whole project's listing as its command answers it (`list_project_tree_json`), read back into entries for
// expectations. Names come back as the answer shows them: bytes that are not UTF-8 read as U+FFFD.
#pragma once

#include <filesystem>

#include "fs/listing.h"
#include "util/json.h"

namespace q7::test {

inline DirListing project_tree(const std::filesystem::path& root, const ListingLimits& limits = {}) {
  const Json answer = Json::parse(list_project_tree_json(root, limits));
  DirListing listing;
  listing.truncated = answer.at("truncated").get<bool>();
  for (const Json& entry : answer.at("entries")) {
    listing.entries.push_back(ListingEntry{entry.at("path").get<std::string>(), entry.at("name").get<std::string>(),
                                           entry.at("isDir").get<bool>(), entry.at("kind").get<std::string>(),
                                           entry.at("size").get<uint64_t>(), entry.value("ignored", false),
                                           entry.value("lazy", false)});
  }
  return listing;
}

}  // namespace q7::test
