#pragma once

// Slows down token guessing. Every failed token check (a wrong bearer token
// on /mcp or on the board's API, a wrong token at the board's login) is
// counted against the client's address; an address with too many failures
// in the last window has its next tries refused, right token or not, until
// the oldest failure leaves the window. One throttle serves every door that
// checks the token, so guesses cannot be spread over them.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace mcp {

struct ThrottleLimits {
  // Failures an address may have within `Window`; the next try is refused.
  size_t MaxFailures = 10;
  std::chrono::seconds Window{60};
  // Addresses remembered at most; when full, the one whose last failure is
  // oldest is forgotten first.
  size_t MaxAddresses = 10000;
};

class AuthThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Limits = ThrottleLimits;

  explicit AuthThrottle(Limits limits = {}, Clock clock = std::chrono::steady_clock::now);
  AuthThrottle(const AuthThrottle&) = delete;
  AuthThrottle& operator=(const AuthThrottle&) = delete;

  // How long `client` must wait before its token is looked at again, in
  // whole seconds rounded up (for Retry-After); zero when it may try now.
  // Thread-safe, like Failed.
  std::chrono::seconds RetryAfter(std::string_view client);

  // Counts one failed token check of `client`.
  void Failed(std::string_view client);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Under mu_: drops the failures of `failures` that left the window.
  void Expire(std::deque<TimePoint>& failures, TimePoint now) const;
  void MakeRoom(TimePoint now);

  const Limits limits_;
  const Clock clock_;
  std::mutex mu_;
  std::unordered_map<std::string, std::deque<TimePoint>> failures_;  // oldest first, never empty
};

// The part of a client's address that throttling counts by: the whole
// address for IPv4 (an IPv4-mapped IPv6 address counts as its IPv4 one),
// the /64 network for IPv6, which a single host often holds whole.
std::string ThrottleKey(std::string_view address);

}  // namespace mcp
