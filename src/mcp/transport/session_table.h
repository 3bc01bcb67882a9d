#pragma once

#include <cstddef>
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
};

// The live HTTP sessions by id, with a cap on how many may exist. A slot is
// reserved before a session is opened so that checks made between the
// reservation and the opening cannot push the count over the cap.
// Thread-safe.
class SessionTable {
 public:
  class Slot;

  explicit SessionTable(size_t capacity);
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  // A held slot, or nullptr when live sessions and held slots fill the cap.
  std::unique_ptr<Slot> Reserve();

  std::shared_ptr<Session> Find(const std::string& id) const;

  // Forgets the session and ends its event streams; false if `id` names no
  // live session.
  bool Remove(const std::string& id);

  // Ties `stream` to the session so Remove ends it; false (and nothing kept)
  // when the session is gone already.
  bool AddStream(const std::string& id, std::weak_ptr<EventStream> stream);

  size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<mcp::Session> Session;
    std::vector<std::weak_ptr<EventStream>> Streams;
  };

  mutable std::mutex mu_;
  const size_t capacity_;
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
