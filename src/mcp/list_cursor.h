#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mcp {

// List cursors name the last entry of the page they follow, so a page stays
// well defined whatever the client does with it. Clients treat them as
// opaque; they are the standard base64 (with padding) of that key.
std::string EncodeCursor(std::string_view lastKey);

// The key inside a cursor, or nullopt when the text is not canonical base64.
std::optional<std::string> DecodeCursor(std::string_view cursor);

}  // namespace mcp
