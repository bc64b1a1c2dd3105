// One read of a folder's entries, shared by the listing and the file walk.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace q7 {

struct FolderChild {
  std::string name;
  unsigned char type;  // DT_*: what the system said, or what fstatat found where it said DT_UNKNOWN
};

/// The entries of the open folder `dir_fd` (without "." and ".."), read through a descriptor of their own so that
/// `dir_fd` stays open and unmoved. An entry gone between the read and its fstatat is left out. Errors: errno.
std::expected<std::vector<FolderChild>, int> read_folder_children(int dir_fd);

}  // namespace q7
