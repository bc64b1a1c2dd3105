/*
 * Reads memory use, CPU time and memory pressure out of the text files Linux keeps under /proc.
 * The `read_*` functions and `pressure_from_text` parse a given path or text, and thin wrappers
 * supply the real /proc paths. A file that is missing or cannot be parsed gives `nullopt`, except
 * in the two whole-system calls, which fall back to 0 and "normal". `host_pid_of` turns a pid from
 * another pid namespace into the one this process sees in /proc, the kind the per-process calls
 * need. Nothing is cached between calls.
 */
#include "browser/engine/proc_memory.h"

#include <unistd.h>

#include <charconv>
#include <sstream>
#include <vector>

#include "util/files.h"

namespace q7::browser {
namespace {

std::optional<std::string> read_small(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The number after `key` on the line that starts with it ("Pss:    1234 kB").
std::optional<uint64_t> keyed_kib(std::string_view text, std::string_view key) {
  for (size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    auto line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // Matching only at the line's start keeps "SwapPss:" from being taken for "Pss:".
    if (line.starts_with(key)) {
      auto rest = line.substr(key.size());
      auto digits = rest.find_first_of("0123456789");
      if (digits == std::string_view::npos) return std::nullopt;
      uint64_t value = 0;
      auto [ptr, ec] = std::from_chars(rest.data() + digits, rest.data() + rest.size(), value);
      if (ec != std::errc()) return std::nullopt;
      // The kernel's kB are units of 1024 bytes: "Pss: 1234 kB" gives 1263616.
      return value * 1024;
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<double> avg10(std::string_view text, std::string_view kind) {
  auto line = text.find(kind);
  if (line == std::string_view::npos) return std::nullopt;
  auto at = text.find("avg10=", line);
  if (at == std::string_view::npos) return std::nullopt;
  try {
    // Sixteen characters may run into the next field, but `stod` stops at the space: "12.50
    // avg60=0.00" gives 12.5. It throws when no number comes first.
    return std::stod(std::string(text.substr(at + 6, 16)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> link_text(const std::filesystem::path& path) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(path, ec);
  if (ec) return std::nullopt;
  return target.string();
}

}  // namespace

std::optional<uint64_t> read_pss_bytes(const std::filesystem::path& smaps_rollup) {
  auto text = read_small(smaps_rollup);
  if (!text) return std::nullopt;
  return keyed_kib(*text, "Pss:");
}

std::optional<uint64_t> read_cpu_ns(const std::filesystem::path& stat) {
  auto text = read_small(stat);
  if (!text) return std::nullopt;
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text->substr(close + 1));
  std::vector<std::string> f;
  for (std::string w; fields >> w && f.size() < 13;) f.push_back(w);
  if (f.size() < 13) return std::nullopt;
  // After the name: state(0) ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime(11) stime(12).
  try {
    uint64_t ticks = std::stoull(f[11]) + std::stoull(f[12]);
    long hz = ::sysconf(_SC_CLK_TCK);
    // At 100 ticks a second one tick is 10,000,000 ns, so 250 ticks give 2.5 s. 100 is also
    // assumed when `sysconf` fails.
    return ticks * (1'000'000'000ull / uint64_t(hz > 0 ? hz : 100));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<uint64_t> read_mem_total(const std::filesystem::path& meminfo) {
  auto text = read_small(meminfo);
  if (!text) return std::nullopt;
  return keyed_kib(*text, "MemTotal:");
}

std::string pressure_from_text(std::string_view psi) {
  // "full" is tested first so that the graver level wins when both thresholds are met. A missing
  // line counts as no pressure.
  if (auto full = avg10(psi, "full"); full && *full >= kPressureCriticalFull) return "critical";
  if (auto some = avg10(psi, "some"); some && *some >= kPressureWarnSome) return "warn";
  return "normal";
}

std::optional<uint64_t> process_pss_bytes(uint32_t pid) {
  return read_pss_bytes("/proc/" + std::to_string(pid) + "/smaps_rollup");
}

std::optional<uint64_t> process_cpu_ns(uint32_t pid) { return read_cpu_ns("/proc/" + std::to_string(pid) + "/stat"); }

uint64_t physical_memory_bytes() { return read_mem_total("/proc/meminfo").value_or(0); }

std::string system_memory_pressure() {
  auto text = read_small("/proc/pressure/memory");
  return text ? pressure_from_text(*text) : "normal";
}

std::optional<uint32_t> host_pid_of(uint32_t inner_pid, std::string_view namespace_link) {
  // In the same namespace both sides use the same numbers, so no search is needed.
  if (link_text("/proc/self/ns/pid") == namespace_link) return inner_pid;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    uint32_t pid = 0;
    auto [ptr, bad] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Skips entries that are not wholly a number, such as "self" or "meminfo".
    if (bad != std::errc() || ptr != name.data() + name.size()) continue;
    // An unreadable link is `nullopt`, which equals no text, so that process is passed over.
    if (link_text(it->path() / "ns/pid") != namespace_link) continue;
    // The last number of NSpid is the pid inside the process's own namespace.
    auto status = read_small(it->path() / "status");
    // A process can exit between the directory listing and this read; the search goes on without
    // it.
    if (!status) continue;
    auto line = status->find("NSpid:");
    if (line == std::string::npos) continue;
    auto stop = status->find('\n', line);
    std::istringstream numbers(
        status->substr(line + 6, stop == std::string::npos ? std::string::npos : stop - line - 6));
    std::string last;
    for (std::string w; numbers >> w;) last = w;
    // With "NSpid: 5123 7" and `inner_pid` 7, the last word matches and the directory's own
    // number, 5123, is returned.
    if (last == std::to_string(inner_pid)) return pid;
  }
  return std::nullopt;
}

}  // namespace q7::browser
