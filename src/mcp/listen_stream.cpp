/*
 * Builds the messages of a stateless-era subscriptions/listen stream and keeps them in order. One
 * ListenState is shared by the thread answering the listen request (Acknowledge), the
 * subscriptions' thread (Updated, KeepAlive) and the transport (Cancel, Close, through
 * ListenStream). Mu guards Sink, Acknowledged, Ended and Early. Changes that arrive before the
 * acknowledgment wait in Early and are sent right after it. Once Ended is set, nothing more is
 * sent.
 */
#include "mcp/listen_stream.h"

#include <algorithm>
#include <utility>

#include "json/json_writer.h"
#include "mcp/uri.h"

namespace mcp {

namespace {

void WriteSubscriptionMeta(qc::JsonWriter& w, const Json& id) {
  w.Key("_meta");
  w.BeginObject();
  w.Key(kSubscriptionIdKey);
  w.Value(id);
  w.EndObject();
}

}  // namespace

std::string ResourceUpdatedNotification(const std::string& uri, const Json* subscriptionId) {
  qc::JsonWriter w;
  w.BeginObject();
  w.Key("jsonrpc");
  w.String("2.0");
  w.Key("method");
  w.String("notifications/resources/updated");
  w.Key("params");
  w.BeginObject();
  // `_meta` goes ahead of the uri; a session's notification (nullptr) has no `_meta`.
  if (subscriptionId != nullptr) WriteSubscriptionMeta(w, *subscriptionId);
  w.Key("uri");
  w.String(uri);
  w.EndObject();
  w.EndObject();
  return w.Take();
}

std::string ListenState::Notification(const std::string& uri) const { return ResourceUpdatedNotification(uri, &Id); }

void ListenState::Acknowledge() {
  // Only resource subscriptions are honoured: the tool and prompt lists
  // never change, and the resource list is the start-up snapshot.
  std::vector<std::string> honoured;
  for (const std::string& uri : Requested) {
    // A URI asked for twice is followed once and listed once.
    if (std::find(honoured.begin(), honoured.end(), uri) != honoured.end()) continue;
    // One that is no URI at all is left out of what is honoured.
    if (CheckAbsoluteUri(uri).ok() && Subs.Follow(SubscriberId, uri).ok()) honoured.push_back(uri);
  }
  qc::JsonWriter w;
  w.BeginObject();
  w.Key("jsonrpc");
  w.String("2.0");
  w.Key("method");
  w.String("notifications/subscriptions/acknowledged");
  w.Key("params");
  w.BeginObject();
  WriteSubscriptionMeta(w, Id);
  w.Key("notifications");
  w.BeginObject();
  // The key appears only when the client asked for resources; otherwise "notifications" is an
  // empty object. The honoured list itself may be empty.
  if (AsksForResources) {
    w.Key("resourceSubscriptions");
    w.BeginArray();
    for (const std::string& uri : honoured) w.String(uri);
    w.EndArray();
  }
  w.EndObject();
  w.EndObject();
  w.EndObject();
  // The message is built before the lock is taken, so Follow and the writing never hold Mu.
  const std::string acknowledgment = w.Take();

  std::lock_guard lock(Mu);
  // A Cancel or Close that came first wins, and no acknowledgment goes out.
  if (Ended) return;
  Acknowledged = true;
  // A sink with no Send counts as a stream that is gone.
  if (!Sink.Send || !Sink.Send(acknowledgment)) {
    Ended = true;
    return;
  }
  std::vector<std::string> early = std::exchange(Early, {});
  // Sorting and then removing duplicates sends one notification per URI, in sorted order rather
  // than arrival order.
  std::sort(early.begin(), early.end());
  early.erase(std::unique(early.begin(), early.end()), early.end());
  for (const std::string& uri : early) {
    if (!Sink.Send(Notification(uri))) {
      Ended = true;
      return;
    }
  }
}

bool ListenState::Updated(const std::string& uri) {
  std::lock_guard lock(Mu);
  if (Ended) return false;
  // Until the acknowledgment goes out, changes are queued and the stream is reported alive.
  if (!Acknowledged) {
    Early.push_back(uri);
    return true;
  }
  if (Sink.Send(Notification(uri))) return true;
  Ended = true;
  return false;
}

bool ListenState::KeepAlive() {
  std::lock_guard lock(Mu);
  if (Ended) return false;
  // Before the acknowledgment, or on a transport with no keep-alive, nothing is written and the
  // stream is still reported alive.
  if (!Acknowledged || !Sink.KeepAlive) return true;
  if (Sink.KeepAlive()) return true;
  Ended = true;
  return false;
}

void ListenState::Cancel() {
  {
    std::lock_guard lock(Mu);
    Ended = true;
  }
  // Removal happens after Mu is released.
  Subs.Remove(SubscriberId);
}

std::string ListenState::Close() {
  {
    std::lock_guard lock(Mu);
    // The exchange makes Close happen at most once: a repeat call, or a Close after Cancel or
    // after a failed send, gives the empty text and removes nothing.
    if (std::exchange(Ended, true)) return {};
  }
  Subs.Remove(SubscriberId);
  qc::JsonWriter w;
  w.BeginObject();
  w.Key("jsonrpc");
  w.String("2.0");
  w.Key("id");
  w.Value(Id);
  w.Key("result");
  w.BeginObject();
  w.Key("resultType");
  w.String("complete");
  WriteSubscriptionMeta(w, Id);
  w.EndObject();
  w.EndObject();
  return w.Take();
}

// Destroying the transport's handle cancels the subscription, but the shared state it points to
// may outlive the handle.
ListenStream::~ListenStream() { state_->Cancel(); }

const Json& ListenStream::Id() const { return state_->Id; }
void ListenStream::Cancel() { state_->Cancel(); }
std::string ListenStream::Close() { return state_->Close(); }

}  // namespace mcp
