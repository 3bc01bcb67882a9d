#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "mcp/change_feed.h"

namespace mcp {

// How much one subscriber may ask for.
struct SubscriptionLimits {
  // Resources one session, or one listen stream, may follow at once.
  size_t MaxUrisPerSubscriber = 100;
  // subscriptions/listen streams open at once, over every transport.
  size_t MaxListenStreams = 1000;
  // A quiet listen stream over HTTP gets a comment this often, so a client
  // or a proxy that has gone is noticed.
  std::chrono::milliseconds KeepAlive{15000};
};

// Who hears of changes to the resources it follows: a session of the
// session era (its channel: standard output, or its GET event streams) or
// one subscriptions/listen stream.
struct Subscriber {
  // Tells that the resource `uri` changed or is gone. False once the
  // subscriber cannot be reached any more: it is then dropped.
  std::function<bool(const std::string& uri)> Updated;
  // Called while the subscriber hears nothing for SubscriptionLimits'
  // KeepAlive; false drops it like Updated. Empty: no keep-alive.
  std::function<bool()> KeepAlive;
};

// The resources followed by every subscriber, and the one thread that tells
// them when what a read of a followed resource returns has changed.
//
// Each followed URI is read once when it is first followed (its baseline)
// and again, once for all its subscribers, whenever the change feed reports
// a change to the stores, by this process or another; a URI whose content
// differs from the last reading, or that can no longer be read, is
// announced. The feed is listened to only while someone follows something.
// Thread-safe.
class Subscriptions {
 public:
  // What a read of `uri` gives now: its text, or a failure (the resource is
  // gone or the store failed); nullopt when no resource has that URI.
  using Reader = std::function<std::optional<qc::Result<std::string>>(const std::string& uri)>;

  Subscriptions(Reader reader, SubscriptionLimits limits);
  ~Subscriptions();  // Stops the thread; subscribers hear nothing more.
  Subscriptions(const Subscriptions&) = delete;
  Subscriptions& operator=(const Subscriptions&) = delete;

  // Set before any subscriber exists; without one only Changed() tells.
  void SetFeed(ChangeFeed* feed);
  // Stops the thread (and its listening to the feed) for good: nothing more
  // is read or told. Safe to call more than once.
  void Stop();

  const SubscriptionLimits& limits() const;

  // A new subscriber, following nothing yet. A listen stream (`stream`)
  // counts against MaxListenStreams: ResourceExhausted when none is left.
  qc::Result<uint64_t> Add(Subscriber subscriber, bool stream);
  // Forgets the subscriber; once this returns it is called no more.
  void Remove(uint64_t id);

  // Follows `uri` for `id`, reading its baseline now when no one follows it
  // yet (this blocks on the store). A URI that names no resource now is
  // followed as unreadable. InvalidParams past MaxUrisPerSubscriber.
  qc::Status Follow(uint64_t id, const std::string& uri);
  void Unfollow(uint64_t id, const std::string& uri);

  // Something in the stores may have changed: the followed URIs are read
  // again on the subscriptions' thread. Any thread; never blocks.
  void Changed();

  // How many listen streams are open, and URIs followed (for tests).
  size_t Streams() const;
  size_t Followed() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace mcp
