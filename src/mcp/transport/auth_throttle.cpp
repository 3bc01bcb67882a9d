/*
 * Keeps, per client key, the times of its recent failed token checks, oldest first, capped at the
 * newest MaxFailures and pruned of any older than Window. Failed appends to a key's list and
 * RetryAfter reads it to decide a wait; both lock mu_ and prune first. MakeRoom bounds how many
 * keys are held. ThrottleKey turns a raw address into such a key.
 */
#include "mcp/transport/auth_throttle.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <boost/asio/ip/address.hpp>

namespace mcp {

AuthThrottle::AuthThrottle(Limits limits, Clock clock) : limits_(limits), clock_(std::move(clock)) {}

// The list is oldest first, so pruning stops at the first failure still inside the window.
void AuthThrottle::Expire(std::deque<TimePoint>& failures, TimePoint now) const {
  while (!failures.empty() && failures.front() + limits_.Window <= now) failures.pop_front();
}

std::chrono::seconds AuthThrottle::RetryAfter(std::string_view client) {
  const TimePoint now = clock_();
  std::lock_guard lock(mu_);
  auto it = failures_.find(std::string(client));
  if (it == failures_.end()) return std::chrono::seconds(0);
  Expire(it->second, now);
  if (it->second.empty()) {
    failures_.erase(it);
    return std::chrono::seconds(0);
  }
  // A MaxFailures of zero still acts as one.
  const size_t limit = std::max<size_t>(limits_.MaxFailures, 1);
  if (it->second.size() < limit) return std::chrono::seconds(0);
  // Free again once enough failures have left the window for one more try.
  const TimePoint free = it->second[it->second.size() - limit] + limits_.Window;
  return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(free - now));
}

void AuthThrottle::Failed(std::string_view client) {
  const TimePoint now = clock_();
  std::lock_guard lock(mu_);
  auto it = failures_.find(std::string(client));
  if (it == failures_.end()) {
    // Room is made only when a new key is added; after the emplace a failure is pushed at once, so
    // no list stays empty.
    MakeRoom(now);
    it = failures_.emplace(std::string(client), std::deque<TimePoint>{}).first;
  }
  std::deque<TimePoint>& failures = it->second;
  Expire(failures, now);
  failures.push_back(now);
  // Only the newest MaxFailures decide anything.
  while (failures.size() > std::max<size_t>(limits_.MaxFailures, 1)) failures.pop_front();
}

void AuthThrottle::MakeRoom(TimePoint now) {
  if (failures_.size() < limits_.MaxAddresses) return;
  for (auto it = failures_.begin(); it != failures_.end();) {
    Expire(it->second, now);
    it = it->second.empty() ? failures_.erase(it) : std::next(it);
  }
  // Every list is non-empty, so back() is valid.
  while (!failures_.empty() && failures_.size() >= limits_.MaxAddresses) {
    auto stalest = std::min_element(failures_.begin(), failures_.end(),
                                    [](const auto& a, const auto& b) { return a.second.back() < b.second.back(); });
    failures_.erase(stalest);
  }
}

std::string ThrottleKey(std::string_view address) {
  boost::system::error_code ec;
  const boost::asio::ip::address parsed = boost::asio::ip::make_address(std::string(address), ec);
  // An address that does not parse is counted as its own text.
  if (ec) return std::string(address);
  if (parsed.is_v4()) return parsed.to_v4().to_string();
  const boost::asio::ip::address_v6 v6 = parsed.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  // Keeps the upper 64 bits, the network prefix.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace mcp
