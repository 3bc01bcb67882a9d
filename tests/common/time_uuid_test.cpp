#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>
#include <vector>
#include <string>

#include "common/time.h"
#include "common/uuid.h"

namespace qc {
namespace {

using namespace std::chrono;

const Instant kT = sys_days{2025y / March / 7} + 14h + 5min + 9s + 987654321ns;

TEST(TimeTest, FixedFormats) {
  EXPECT_EQ(FormatCreationTime(kT), "2025-03-07 14:05:09 UTC");
  EXPECT_EQ(FormatSearchTime(kT), "2025-03-07T14:05:09Z");
  EXPECT_EQ(FormatPlainUtcTime(kT), "2025-03-07 14:05:09");
  EXPECT_EQ(FormatRfc3339(kT), "2025-03-07T14:05:09.987654321Z");
  EXPECT_EQ(FormatRfc3339(kT, -(9 * 3600 + 30 * 60)), "2025-03-07T04:35:09.987654321-09:30");
  EXPECT_EQ(FormatPlainUtcTime(sys_days{1999y / December / 31} + 23h + 59min + 59s + 999ms), "1999-12-31 23:59:59");
}

TEST(TimeTest, MillisecondsAreCutNotRounded) {
  EXPECT_EQ(TruncateToMillis(kT), sys_days{2025y / March / 7} + 14h + 5min + 9s + 987ms);
  EXPECT_EQ(ToUnixMillis(kT), 1741356309987);
  EXPECT_EQ(FromUnixMillis(1741356309987), TruncateToMillis(kT));
  EXPECT_EQ(FormatRfc3339(FromUnixMillis(1741356309120)), "2025-03-07T14:05:09.12Z");
  EXPECT_EQ(ToUnixMillis(Instant{} - 1ns), -1);  // before the epoch: still toward the past
}

TEST(TimeTest, NowKeepsSubMillisecondPrecision) {
  // A reading lands on a whole millisecond once in a million at nanosecond
  // resolution; a clock cut to milliseconds would do it every time.
  bool fine = false;
  for (int i = 0; i < 100 && !fine; ++i) {
    const Instant t = NowUtc();
    fine = t != TruncateToMillis(t);
  }
  EXPECT_TRUE(fine);
}

TEST(TimeTest, LocalOffsetFollowsTz) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "<+0530>-5:30", 1);
  tzset();
  EXPECT_EQ(LocalOffsetSeconds(kT), 5 * 3600 + 1800);
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(LocalOffsetSeconds(kT), 0);
  setenv("TZ", "America/New_York", 1);
  tzset();
  if (LocalOffsetSeconds(kT) != 0) {  // zone data installed
    EXPECT_EQ(LocalOffsetSeconds(kT), -5 * 3600);                                         // March 7: EST
    EXPECT_EQ(LocalOffsetSeconds(sys_days{2025y / July / 1} + 12h), -4 * 3600);           // EDT
  }
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(UuidTest, CanonicalLowerCaseVersion4) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = NewUuidV4();
    ASSERT_TRUE(id.ok()) << id.error().message();
    ASSERT_TRUE(std::regex_match(*id, form)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(UuidTest, DistinctAcrossThreads) {
  // Random bytes are pooled per thread; no two threads may hand out the same.
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kEach; ++i) {
        auto id = NewUuidV4();
        if (id.ok()) ids[t].push_back(*id);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> seen;
  for (const auto& list : ids) {
    ASSERT_EQ(list.size(), static_cast<size_t>(kEach));
    seen.insert(list.begin(), list.end());
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(UuidTest, RandomBytesFillsLargeBuffers) {
  std::string buf(1 << 20, '\0');
  ASSERT_TRUE(RandomBytes(buf.data(), buf.size()).ok());
  // A megabyte of zeros at the end would mean a short read went unnoticed.
  EXPECT_NE(buf.substr(buf.size() - 64), std::string(64, '\0'));
}

}  // namespace
}  // namespace qc
