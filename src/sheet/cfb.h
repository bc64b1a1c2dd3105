// Compound files (the container of BIFF workbooks): streams read out of the bytes in memory.
//
// Every sector chain is bounded by the file's sector count and checked for loops, every sector number and
// stream size against the file; a damaged file is an error, never a hang or a read past the buffer.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace q7::sheet {

/// The whole content of the first stream named `name` (ASCII, case-insensitive), or an error.
std::expected<std::string, std::string> cfb_read_stream(std::string_view file, std::string_view name);

/// The names of the streams the file's directory lists, ASCII lower-cased ("?" for any other character).
std::expected<std::vector<std::string>, std::string> cfb_stream_names(std::string_view file);

}  // namespace q7::sheet
