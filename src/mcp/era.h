#pragma once

// The two eras of the protocol this server speaks on one endpoint, and how a
// message says which one it belongs to.
//
// - The session era (revisions 2024-11-05 to 2025-11-25): `initialize` opens
//   a session that fixes the revision; batches up to 2025-03-26.
// - The stateless era (revision 2026-07-28): no `initialize` and no session;
//   every request names its revision and the client's capabilities in
//   `params._meta`, and is checked and answered on its own.
//
// The era is read from the message's claim (its `_meta` revision, and over
// HTTP the MCP-Protocol-Version header), never from its method name.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "mcp/jsonrpc.h"

namespace mcp {

enum class Era { kSession, kStateless };

inline constexpr std::string_view kStatelessRevision = "2026-07-28";

// The `_meta` keys of the stateless era.
inline constexpr std::string_view kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kMetaClientCapabilities = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kMetaClientInfo = "io.modelcontextprotocol/clientInfo";
inline constexpr std::string_view kMetaServerInfo = "io.modelcontextprotocol/serverInfo";

// The revisions a stateless request may name: "2026-07-28".
const std::vector<std::string>& StatelessRevisions();

// True when `message` is an object whose `params._meta` holds the revision
// key, whatever its value: the message claims the stateless era, and a
// revision it names that the server does not speak is answered as that era
// answers it (-32022), not as an unknown method of a session.
bool ClaimsStatelessEra(const Json& message);

// The parsed message when `text` is a JSON-RPC message that claims the
// stateless era; nullopt otherwise. The text is parsed only when it mentions
// the revision key at all, so a message of a session pays one substring
// search.
std::optional<Json> ParseIfStateless(std::string_view text);

// True when an MCP-Protocol-Version header value names a revision of the
// stateless era ("2026-07-28"). Any other value, a revision unknown to both
// eras included, stays with the session era, which answers it as it always
// has; a modern client naming an unknown revision also claims it in `_meta`,
// and is answered -32022 from there.
bool IsStatelessRevisionHeader(std::string_view value);

// The revision a stateless request names. Fails with kInvalidParams when
// its params, `_meta`, the revision (a string) or the client capabilities
// (an object) are missing; `clientInfo` is optional.
qc::Result<std::string> RequestRevision(const Json& message);

}  // namespace mcp
