/*
 * Lists an open folder's entries with their types, asking fstatat only where the system gave none.
 */
#include "fs/folder_children.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

namespace q7 {

std::expected<std::vector<FolderChild>, int> read_folder_children(int dir_fd) {
  int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return std::unexpected(errno);
  // Once opened, the DIR owns dup_fd, and closedir closes it while the caller's dir_fd stays open.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dup_fd), ::closedir);
  if (!dir) {
    // A failed fdopendir leaves dup_fd to us; errno is kept first because close may overwrite it.
    int err = errno;
    ::close(dup_fd);
    return std::unexpected(err);
  }
  std::vector<FolderChild> children;
  while (dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = static_cast<unsigned char>(IFTODT(st.st_mode));
    }
    children.push_back(FolderChild{std::string(name), type});
  }
  return children;
}

}  // namespace q7
