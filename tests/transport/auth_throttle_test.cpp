#include "mcp/transport/auth_throttle.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace mcp {
namespace {

using std::chrono::seconds;

struct FakeClock {
  std::chrono::steady_clock::time_point Now = std::chrono::steady_clock::time_point(seconds(1000));
  AuthThrottle::Clock Read() {
    return [this] { return Now; };
  }
};

// The window slides: each failure that turns a minute old frees one try.
TEST(AuthThrottleTest, EleventhTryWaitsForTheOldestFailureToAge) {
  FakeClock clock;
  AuthThrottle throttle(ThrottleLimits{}, clock.Read());
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(throttle.RetryAfter("a"), seconds(0)) << i;
    throttle.Failed("a");
    clock.Now += seconds(2);
  }
  EXPECT_EQ(throttle.RetryAfter("a"), seconds(40));  // first failure at +0, now +20
  EXPECT_EQ(throttle.RetryAfter("b"), seconds(0));   // per address
  clock.Now += std::chrono::milliseconds(39500);
  EXPECT_EQ(throttle.RetryAfter("a"), seconds(1));  // rounded up, never 0 while waiting
  clock.Now += std::chrono::milliseconds(500);
  EXPECT_EQ(throttle.RetryAfter("a"), seconds(0));
  throttle.Failed("a");
  EXPECT_EQ(throttle.RetryAfter("a"), seconds(2));  // the second failure is 58 s old
  clock.Now += seconds(120);
  EXPECT_EQ(throttle.RetryAfter("a"), seconds(0));
}

// Memory stays bounded however many addresses guess: the one whose last
// failure is oldest is forgotten first, expired ones before anything else.
TEST(AuthThrottleTest, RemembersAtMostItsAddressBound) {
  FakeClock clock;
  AuthThrottle throttle(ThrottleLimits{2, seconds(60), 3}, clock.Read());
  for (const char* address : {"a", "a", "b", "b", "c", "c"}) {
    throttle.Failed(address);
    clock.Now += seconds(1);
  }
  for (const char* address : {"a", "b", "c"}) EXPECT_GT(throttle.RetryAfter(address), seconds(0)) << address;
  throttle.Failed("d");  // "a" goes
  EXPECT_EQ(throttle.RetryAfter("a"), seconds(0));
  EXPECT_GT(throttle.RetryAfter("b"), seconds(0));
  EXPECT_GT(throttle.RetryAfter("c"), seconds(0));
}

TEST(AuthThrottleTest, KeysCountHostsAndIpv6Networks) {
  EXPECT_EQ(ThrottleKey("192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(ThrottleKey("::ffff:192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(ThrottleKey("2001:db8:1:2:aaaa::1"), ThrottleKey("2001:db8:1:2:bbbb::9"));
  EXPECT_NE(ThrottleKey("2001:db8:1:2::1"), ThrottleKey("2001:db8:1:3::1"));
  EXPECT_EQ(ThrottleKey("2001:db8:1:2::1"), "2001:db8:1:2::/64");
  EXPECT_EQ(ThrottleKey("not an address"), "not an address");
}

}  // namespace
}  // namespace mcp
