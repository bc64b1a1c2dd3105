/*
 * Builds the root folders of a bookmark tree, leaving every unset field empty.
 */
#include "control/bookmark_root.h"

namespace q7::bookmarks {

Node new_bookmark_root(std::string_view id, std::string_view title) {
  Node node;
  node.id = std::string(id);
  node.title = std::string(title);
  return node;
}

}  // namespace q7::bookmarks
