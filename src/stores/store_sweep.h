// Leftovers of writes that were killed midway: the temporary files of the atomic write in the stores' folders.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

namespace q7 {

/// The folders whose files q7 keeps: the application configuration and data folders, the key-value store, the
/// control folder with its undo records, and the headless home when there is one.
std::vector<std::filesystem::path> store_folders();

/// Removes q7's own stale temporary files (`sweep_stale_temp_files`, older than an hour) from every folder of
/// `store_folders`; run once at start. Answers how many were removed.
size_t sweep_store_folders();

}  // namespace q7
