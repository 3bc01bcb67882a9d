#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mcp/jsonrpc.h"
#include "mcp/subscriptions.h"

namespace mcp {

// The notifications/resources/updated message for `uri`. A listen stream's
// carries its subscription id (`subscriptionId`) in params' _meta, ahead of
// the uri; a session's (nullptr) carries the uri alone.
std::string ResourceUpdatedNotification(const std::string& uri, const Json* subscriptionId);

// Where a subscriptions/listen stream's messages go: the transport's stream
// (an event stream over HTTP, standard output on stdio).
struct ListenSink {
  // Writes one whole JSON-RPC message. False once the stream is gone (or
  // its client fell too far behind): the subscription then ends.
  std::function<bool(const std::string& message)> Send;
  // A sign of life on a quiet stream (an event stream's comment); empty
  // where the transport needs none.
  std::function<bool()> KeepAlive;
};

// The meta key that names the subscription on every message of its stream.
inline constexpr const char* kSubscriptionIdKey = "io.modelcontextprotocol/subscriptionId";

// One subscription of the stateless era: what it follows, where its
// messages go, and the order they go in (the acknowledgment first, whatever
// the subscriptions' thread finds meanwhile after it). Thread-safe.
struct ListenState {
  ListenState(Subscriptions& subscriptions, Json id, std::vector<std::string> requested, bool asksForResources)
      : Subs(subscriptions), Id(std::move(id)), Requested(std::move(requested)), AsksForResources(asksForResources) {}

  // Follows what was asked for (reading each resource once) and sends the
  // acknowledgment with the filter honoured; on the thread of a call.
  void Acknowledge();
  // The subscriber's side (Subscriber::Updated and KeepAlive).
  bool Updated(const std::string& uri);
  bool KeepAlive();
  void Cancel();
  std::string Close();

  Subscriptions& Subs;
  const Json Id;
  const std::vector<std::string> Requested;
  const bool AsksForResources;
  uint64_t SubscriberId = 0;  // set once, before the stream opens

  std::mutex Mu;
  ListenSink Sink;
  bool Acknowledged = false;
  bool Ended = false;
  std::vector<std::string> Early;  // changes found before the acknowledgment went out

 private:
  std::string Notification(const std::string& uri) const;
};

// One open subscriptions/listen stream, as its transport keeps it.
class ListenStream {
 public:
  explicit ListenStream(std::shared_ptr<ListenState> state) : state_(std::move(state)) {}
  ~ListenStream();
  ListenStream(const ListenStream&) = delete;
  ListenStream& operator=(const ListenStream&) = delete;

  // The id of the request that opened it, which names the subscription.
  const Json& Id() const;
  // The client closed the stream or cancelled the request: nothing more is
  // sent.
  void Cancel();
  // The server ends the subscription (shutdown): gives the completion
  // result, the last message the transport writes on the stream, or the
  // empty text when the subscription had ended already.
  std::string Close();

 private:
  std::shared_ptr<ListenState> state_;
};

}  // namespace mcp
