#include "shell/gtk/start_trim.h"

#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "util/files.h"

namespace q7::shell {
namespace {

// The program's own read-only segments, code and constants alike (the embedded interface files are read once
// while the page loads); the first object dl_iterate_phdr reports is the program. Writable segments hold
// relocated and modified pages, which only exist in this process.
int trim_program_code(dl_phdr_info* info, size_t, void*) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) continue;
    const uintptr_t start = (info->dlpi_addr + segment.p_vaddr + page - 1) & ~(page - 1);
    const uintptr_t end = (info->dlpi_addr + segment.p_vaddr + segment.p_memsz) & ~(page - 1);
    if (end <= start) continue;
    // Read-only file pages: dropping them from this mapping loses nothing, and random access keeps the kernel
    // from mapping a window of neighbours around each page that runs again.
    auto* address = reinterpret_cast<void*>(start);
    ::madvise(address, end - start, MADV_RANDOM);
    ::madvise(address, end - start, MADV_DONTNEED);
  }
  return 1;  // the program only
}

// A debugger's breakpoints live in private copies of code pages, which dropping the pages would discard.
bool traced() {
  std::istringstream status(read_file("/proc/self/status").value_or(std::string()));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("TracerPid:")) return line.find_first_of("123456789") != std::string::npos;
  }
  return true;  // unknown: leave the code alone
}

}  // namespace

void trim_after_start() {
  ::malloc_trim(0);
  if (!traced()) ::dl_iterate_phdr(trim_program_code, nullptr);
}

}  // namespace q7::shell
