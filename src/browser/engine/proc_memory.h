// Memory and processor figures of processes, read from procfs: what the memory report measures.
//
// Footprints are proportional set sizes (a page shared by n processes counts 1/n to each), so the figures of
// the web processes and q7 add up without counting shared libraries twice. Threads: any; every call reads
// files and takes no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace q7::browser {

/// `some avg10` at or above this (percent of time some task stalled on memory) is "warn".
inline constexpr double kPressureWarnSome = 10.0;
/// `full avg10` at or above this (percent of time all tasks stalled on memory) is "critical".
inline constexpr double kPressureCriticalFull = 5.0;

/// The `Pss` line of `smaps_rollup` in bytes.
std::optional<uint64_t> read_pss_bytes(const std::filesystem::path& smaps_rollup);
/// `utime` + `stime` of a `stat` file, in nanoseconds.
std::optional<uint64_t> read_cpu_ns(const std::filesystem::path& stat);
/// `MemTotal` of a `meminfo` file in bytes.
std::optional<uint64_t> read_mem_total(const std::filesystem::path& meminfo);
/// "normal", "warn" or "critical" from the text of a pressure file; "normal" when it cannot be read.
std::string pressure_from_text(std::string_view psi);

/// The live figures: under /proc of this system.
std::optional<uint64_t> process_pss_bytes(uint32_t pid);
std::optional<uint64_t> process_cpu_ns(uint32_t pid);
uint64_t physical_memory_bytes();
std::string system_memory_pressure();

/// The host pid of a process that reported `inner_pid` from inside the pid namespace `namespace_link` (the
/// text of its /proc/self/ns/pid link, "pid:[4026532…]"); the pid itself when that is this namespace.
std::optional<uint32_t> host_pid_of(uint32_t inner_pid, std::string_view namespace_link);

}  // namespace q7::browser
