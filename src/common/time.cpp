/*
 * Converts Instants to and from Unix milliseconds and date-time text. Every writer goes through
 * ToCivil, which splits an instant into calendar fields, and then PutDateTime, which lays those
 * fields out in a stack buffer with PutDigits. The RFC 3339 writers first shift the instant by the
 * offset, then add a trimmed fraction and a zone mark. ParseRfc3339Utc accepts a text only if
 * formatting the instant it reads gives the same text back.
 */
#include "common/time.h"

#include <ctime>
#include <cstdio>

namespace qc {

namespace {

struct Civil {
  int Year;
  unsigned Month, Day;
  int64_t Hour, Minute, Second;
  int64_t Nanos;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's
// days_from_civil inverse), for the years 0000 to 9999.
void CivilFromDays(int64_t z, int& year, unsigned& month, unsigned& day) {
  // Worked example: z = 0 (1970-01-01) gives era 4, doe 135080, yoe 369, doy 306 and mp 10, hence
  // day 1, month 1 and year 369 + 1600 + 1 = 1970.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so January and February (mp 10 and 11) fall in the next year,
  // which is why year gets one added for them.
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0));
}

// Splits an instant, already shifted to the wanted zone, into calendar fields.
Civil ToCivil(Instant t) {
  using namespace std::chrono;
  // floor, not a cast: before the epoch it picks the earlier day, so sinceMidnight is never
  // negative and the time fields stay within one day.
  const auto day = floor<days>(t);
  const auto sinceMidnight = t - day;
  const int64_t ns = sinceMidnight.count();
  const int64_t secs = ns / 1'000'000'000;
  // Example: 3723.5 s past midnight gives hour 1, minute 2, second 3 and Nanos 500000000; the date
  // fields start at zero and are filled below.
  Civil c{0, 0, 0, secs / 3600, secs / 60 % 60, secs % 60, ns % 1'000'000'000};
  // 0000-01-01 to 9999-12-31: the common range, done without the library's
  // calendar; anything else goes through it so its exact result is kept.
  const int64_t d = day.time_since_epoch().count();
  if (d >= -719528 && d <= 2932896) {
    CivilFromDays(d, c.Year, c.Month, c.Day);
  } else {
    const year_month_day ymd{day};
    c.Year = static_cast<int>(ymd.year());
    c.Month = static_cast<unsigned>(ymd.month());
    c.Day = static_cast<unsigned>(ymd.day());
  }
  return c;
}

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes `value` as exactly `width` decimal digits (value < 10^width).
char* PutDigits(char* p, int64_t value, int width) {
  // Fills digit pairs from the right end. Example: 2025 with width 4 writes "25" into p[2..3],
  // then "20" into p[0..1]; an odd width such as 9 ends with k at 1 and writes the leading digit
  // alone.
  int k = width;
  while (k >= 2) {
    const int64_t pair = value % 100;
    value /= 100;
    k -= 2;
    p[k] = kDigitPairs[2 * pair];
    p[k + 1] = kDigitPairs[2 * pair + 1];
  }
  if (k == 1) p[0] = static_cast<char>('0' + value % 10);
  return p + width;
}

// "YYYY-MM-DD<separator>hh:mm:ss" into `p` (room for 32 bytes); returns the
// end. Listings write two of these per record, so no printf here; a year
// outside 0..9999 (never stored in practice) takes the printf path to keep
// its exact form.
char* PutDateTime(char* p, const Civil& c, char separator) {
  // PutDigits writes a fixed count of digits and no sign, so such a year goes to snprintf, and the
  // count snprintf returns advances p.
  if (c.Year < 0 || c.Year > 9999) {
    const int n = std::snprintf(p, 32, "%04d-%02u-%02u%c%02lld:%02lld:%02lld", c.Year, c.Month, c.Day, separator,
                                static_cast<long long>(c.Hour), static_cast<long long>(c.Minute),
                                static_cast<long long>(c.Second));
    return p + n;
  }
  p = PutDigits(p, c.Year, 4);
  *p++ = '-';
  p = PutDigits(p, c.Month, 2);
  *p++ = '-';
  p = PutDigits(p, c.Day, 2);
  *p++ = separator;
  p = PutDigits(p, c.Hour, 2);
  *p++ = ':';
  p = PutDigits(p, c.Minute, 2);
  *p++ = ':';
  return PutDigits(p, c.Second, 2);
}

std::string FormatDateTime(Instant t, char separator) {
  char buf[32];
  const char* end = PutDateTime(buf, ToCivil(t), separator);
  return std::string(buf, static_cast<size_t>(end - buf));
}

}  // namespace

Instant NowUtc() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

Instant TruncateToMillis(Instant t) {
  return std::chrono::floor<std::chrono::milliseconds>(t);
}

int64_t ToUnixMillis(Instant t) {
  // floor rather than integer division, so an instant before the epoch gives the earlier
  // millisecond: -1 ns becomes -1, not 0.
  return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

Instant FromUnixMillis(int64_t millis) {
  return Instant(std::chrono::milliseconds(millis));
}

int LocalOffsetSeconds(Instant t) {
  const std::time_t secs =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  std::tm local{};
  // If localtime_r fails, the offset is 0, and AppendRfc3339 given that offset writes Z.
  if (localtime_r(&secs, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

std::string FormatRfc3339(Instant t, int offsetSeconds) {
  std::string out;
  AppendRfc3339(out, t, offsetSeconds);
  return out;
}

void AppendRfc3339(std::string& out, Instant t, int offsetSeconds) {
  // Shifting first makes the fields the wall time at the given offset rather than in UTC.
  const Instant shifted = t + std::chrono::seconds(offsetSeconds);
  const Civil c = ToCivil(shifted);
  char buf[64];
  char* p = PutDateTime(buf, c, 'T');
  // Example: Nanos 500000000 is written as nine digits and trimmed to ".5"; Nanos 0 writes no
  // fraction at all.
  if (c.Nanos != 0) {
    // Nine digits with the trailing zeros dropped.
    *p++ = '.';
    char* digits = p;
    p = PutDigits(p, c.Nanos, 9);
    while (p > digits && p[-1] == '0') --p;
  }
  if (offsetSeconds == 0) {
    *p++ = 'Z';
  } else {
    // Only whole minutes are written: -19800 gives '-', 19800/3600 = 5 and 19800/60%60 = 30, so
    // "-05:30".
    const char sign = offsetSeconds < 0 ? '-' : '+';
    const int abs = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    p += std::snprintf(p, 16, "%c%02d:%02d", sign, abs / 3600, abs / 60 % 60);
  }
  out.append(buf, static_cast<size_t>(p - buf));
}

// All three write the same date and time with no fraction; they differ only in separator and zone
// mark.
std::string FormatCreationTime(Instant t) { return FormatDateTime(t, ' ') + " UTC"; }

std::string FormatSearchTime(Instant t) { return FormatDateTime(t, 'T') + "Z"; }

std::string FormatPlainUtcTime(Instant t) { return FormatDateTime(t, ' '); }

std::optional<Instant> ParseRfc3339Utc(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fraction]Z
  auto digits = [&](size_t at, size_t count, int& out) {
    if (at + count > text.size()) return false;
    out = 0;
    for (size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // At least 20 bytes, 19 for the date and time plus the final Z, so every fixed index read here
  // lies inside the text.
  if (text.size() < 20 || !digits(0, 4, year) || text[4] != '-' || !digits(5, 2, month) || text[7] != '-' ||
      !digits(8, 2, day) || text[10] != 'T' || !digits(11, 2, hour) || text[13] != ':' ||
      !digits(14, 2, minute) || text[16] != ':' || !digits(17, 2, second) || text.back() != 'Z') {
    return std::nullopt;
  }
  int64_t nanos = 0;
  size_t at = 19;
  if (text[at] == '.') {
    size_t count = 0;
    // Stops before the final Z or after nine digits; a tenth digit leaves at short of the Z, and
    // that fails the check below.
    for (++at; at < text.size() - 1 && count < 9; ++at, ++count) {
      if (text[at] < '0' || text[at] > '9') return std::nullopt;
      nanos = nanos * 10 + (text[at] - '0');
    }
    if (count == 0) return std::nullopt;
    // Scales to nanoseconds: ".25" reads 25 in two digits and is multiplied by ten seven times,
    // giving 250000000.
    for (size_t i = count; i < 9; ++i) nanos *= 10;
  }
  if (at != text.size() - 1) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // Rejects dates such as 31 April or 29 February of a common year, and second 60.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const Instant t = std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                    std::chrono::seconds(second) + std::chrono::nanoseconds(nanos);
  // The round trip rejects forms the writer never produces, such as ".500Z" (written as ".5Z") or
  // ".000000000Z" (written with no fraction).
  if (FormatRfc3339(t) != text) return std::nullopt;
  return t;
}

}  // namespace qc
