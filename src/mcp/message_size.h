#pragma once

#include <cstddef>

namespace mcp {

// The largest message a client may send, over either transport: one HTTP
// request body, or one line of standard input. Anything longer is refused
// without being held whole in memory.
inline constexpr size_t kMaxMessageBytes = 4 * 1024 * 1024;

}  // namespace mcp
