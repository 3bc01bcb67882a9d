#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qc {

// An instant in UTC, at the precision the clock gives.
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current time (UTC).
Instant NowUtc();

// The instant cut (not rounded) to whole milliseconds, as the stores keep it.
Instant TruncateToMillis(Instant t);
int64_t ToUnixMillis(Instant t);
Instant FromUnixMillis(int64_t millis);

// The machine's local UTC offset, in seconds, at instant t.
int LocalOffsetSeconds(Instant t);

// RFC 3339: fraction only as long as needed (up to 9 digits, none for whole
// seconds); "Z" when offsetSeconds is 0, else "+hh:mm" / "-hh:mm".
std::string FormatRfc3339(Instant t, int offsetSeconds = 0);
// The same text, appended to `out` (no temporary string per time written).
void AppendRfc3339(std::string& out, Instant t, int offsetSeconds = 0);

// The instant a text in FormatRfc3339's UTC form names ("Z", fraction as
// that writes it); nothing for any other text, so that a time read back
// and written again is the same text.
std::optional<Instant> ParseRfc3339Utc(std::string_view text);

// "2025-03-07 14:05:09 UTC" (fraction truncated).
std::string FormatCreationTime(Instant t);

// "2025-03-07T14:05:09Z" (fraction dropped).
std::string FormatSearchTime(Instant t);

// "2025-03-07 14:05:09" in UTC, no zone mark, no fraction.
std::string FormatPlainUtcTime(Instant t);

}  // namespace qc
