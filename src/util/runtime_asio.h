// The async runtime's io_context, for areas that do network or timer work with asio directly.
#pragma once

#include <asio/io_context.hpp>

namespace q7 {

/// The io_context that the async runtime's workers run. Lives until `shutdown_runtime`.
asio::io_context& runtime_io_context();

}  // namespace q7
