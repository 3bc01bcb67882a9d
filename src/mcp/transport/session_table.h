#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "mcp/server.h"

namespace mcp {

// An open GET event stream of a session, as the table sees it.
class EventStream {
 public:
  virtual ~EventStream() = default;
  // Ends the stream. Callable from any thread, any number of times.
  virtual void EndStream() = 0;
  // Sends one whole event (already framed) on it. From any thread; false
  // once the stream has ended, and for the push that finds its client too
  // far behind (which ends it).
  virtual bool Push(std::string event) = 0;
};

// The live HTTP sessions by id, with a cap on how many may exist. A slot is
// reserved before a session is opened so that checks made between the
// reservation and the opening cannot push the count over the cap.
//
// With `evictIdleAfter` above zero, a full table makes room for a new
// session by forgetting the one idle longest, if it has been idle that long:
// clients that open sessions and never come back cannot lock everyone else
// out. A session is in use while a request names it (Find) and while it has
// an open event stream. Thread-safe.
class SessionTable {
 public:
  class Slot;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit SessionTable(size_t capacity, std::chrono::milliseconds evictIdleAfter = std::chrono::milliseconds(0),
                        Clock clock = std::chrono::steady_clock::now);
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  // A held slot, or nullptr when live sessions and held slots fill the cap
  // and no session may be evicted.
  std::unique_ptr<Slot> Reserve();

  // The session, which counts as used now; nullptr when `id` names none.
  std::shared_ptr<Session> Find(const std::string& id);

  // Forgets the session and ends its event streams; false if `id` names no
  // live session.
  bool Remove(const std::string& id);

  // Ties `stream` to the session so Remove ends it; false (and nothing kept)
  // when the session is gone already.
  bool AddStream(const std::string& id, std::weak_ptr<EventStream> stream);

  // Sends `event` on every open event stream of the session; nothing when
  // it has none (a notification nobody listens for is not kept).
  void Notify(const std::string& id, const std::string& event);

  size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<mcp::Session> Session;
    std::vector<std::weak_ptr<EventStream>> Streams;
    std::chrono::steady_clock::time_point LastUsed;
  };

  // Under mu_: forgets the session idle longest when it may be evicted,
  // handing it to `evicted` to end outside the lock.
  bool EvictIdlest(std::shared_ptr<Session>& evicted);

  mutable std::mutex mu_;
  const size_t capacity_;
  const std::chrono::milliseconds evictIdleAfter_;
  const Clock clock_;
  size_t reserved_ = 0;
  std::unordered_map<std::string, Entry> sessions_;
};

// A reserved place in the table. Dropping it unfilled gives the place back.
class SessionTable::Slot {
 public:
  explicit Slot(SessionTable& table) : table_(table) {}
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // Enters `session` under a fresh id and returns the id. Once only.
  qc::Result<std::string> Fill(std::shared_ptr<Session> session);

 private:
  SessionTable& table_;
  bool held_ = true;
};

}  // namespace mcp
