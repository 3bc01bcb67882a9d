#include "time.h"

#include <ctime>
#include <cstdio>

namespace qc {

namespace {

struct Civil {
  int year;
  unsigned month, day;
  int64_t hour, minute, second;
  int64_t nanos;
};

// Splits an instant, already shifted to the wanted zone, into calendar fields.
Civil ToCivil(Instant t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const auto sinceMidnight = t - day;
  const int64_t ns = sinceMidnight.count();
  const int64_t secs = ns / 1'000'000'000;
  return Civil{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               secs / 3600,
               secs / 60 % 60,
               secs % 60,
               ns % 1'000'000'000};
}

std::string FormatDateTime(Instant t, char separator) {
  const Civil c = ToCivil(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u%c%02lld:%02lld:%02lld", c.year, c.month, c.day, separator,
                static_cast<long long>(c.hour), static_cast<long long>(c.minute),
                static_cast<long long>(c.second));
  return buf;
}

}  // namespace

Instant NowUtc() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

Instant TruncateToMillis(Instant t) {
  return std::chrono::floor<std::chrono::milliseconds>(t);
}

int64_t ToUnixMillis(Instant t) {
  return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

Instant FromUnixMillis(int64_t millis) {
  return Instant(std::chrono::milliseconds(millis));
}

int LocalOffsetSeconds(Instant t) {
  const std::time_t secs =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  std::tm local{};
  if (localtime_r(&secs, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

std::string FormatRfc3339(Instant t, int offsetSeconds) {
  const Instant shifted = t + std::chrono::seconds(offsetSeconds);
  std::string out = FormatDateTime(shifted, 'T');
  const int64_t nanos = ToCivil(shifted).nanos;
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string_view f(frac);
    while (f.back() == '0') f.remove_suffix(1);
    out += f;
  }
  if (offsetSeconds == 0) {
    out += 'Z';
  } else {
    const char sign = offsetSeconds < 0 ? '-' : '+';
    const int abs = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    char zone[16];
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", sign, abs / 3600, abs / 60 % 60);
    out += zone;
  }
  return out;
}

std::string FormatCreationTime(Instant t) { return FormatDateTime(t, ' ') + " UTC"; }

std::string FormatSearchTime(Instant t) { return FormatDateTime(t, 'T') + "Z"; }

std::string FormatPlainUtcTime(Instant t) { return FormatDateTime(t, ' '); }

}  // namespace qc
