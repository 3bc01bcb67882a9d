#include "mcp/transport/session_table.h"

#include <utility>

#include "mcp/transport/http_rules.h"

namespace mcp {

SessionTable::SessionTable(size_t capacity, std::chrono::milliseconds evictIdleAfter, Clock clock)
    : capacity_(capacity), evictIdleAfter_(evictIdleAfter), clock_(std::move(clock)) {}

std::unique_ptr<SessionTable::Slot> SessionTable::Reserve() {
  // An evicted session ends outside the lock: its end waits for a
  // notification on its way to it, which looks the session up here.
  std::shared_ptr<Session> evicted;
  std::lock_guard<std::mutex> lock(mu_);
  if (sessions_.size() + reserved_ >= capacity_ && !EvictIdlest(evicted)) return nullptr;
  ++reserved_;
  return std::make_unique<Slot>(*this);
}

bool SessionTable::EvictIdlest(std::shared_ptr<Session>& evicted) {
  if (evictIdleAfter_.count() <= 0 || sessions_.empty()) return false;
  auto idlest = sessions_.end();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    // A session with a live event stream has a client listening.
    std::erase_if(it->second.Streams, [](const std::weak_ptr<EventStream>& s) { return s.expired(); });
    if (!it->second.Streams.empty()) continue;
    if (idlest == sessions_.end() || it->second.LastUsed < idlest->second.LastUsed) idlest = it;
  }
  if (idlest == sessions_.end() || clock_() - idlest->second.LastUsed < evictIdleAfter_) return false;
  // Its id now gets 404, as after a restart; requests still running in it
  // hold the session itself and finish.
  evicted = std::move(idlest->second.Session);
  sessions_.erase(idlest);
  return true;
}

void SessionTable::Notify(const std::string& id, const std::string& event) {
  std::vector<std::shared_ptr<EventStream>> streams;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    for (const auto& weak : it->second.Streams) {
      if (auto stream = weak.lock()) streams.push_back(std::move(stream));
    }
  }
  for (const auto& stream : streams) stream->Push(event);
}

std::shared_ptr<Session> SessionTable::Find(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  it->second.LastUsed = clock_();
  return it->second.Session;
}

bool SessionTable::Remove(const std::string& id) {
  Entry gone;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    gone = std::move(it->second);
    sessions_.erase(it);
  }
  // Outside the lock: ending a stream may come back to the table.
  for (const auto& weak : gone.Streams) {
    if (auto stream = weak.lock()) stream->EndStream();
  }
  return true;
}

bool SessionTable::AddStream(const std::string& id, std::weak_ptr<EventStream> stream) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  auto& streams = it->second.Streams;
  // Drop streams whose connections are gone so a client that keeps
  // reconnecting cannot grow the entry.
  std::erase_if(streams, [](const std::weak_ptr<EventStream>& s) { return s.expired(); });
  streams.push_back(std::move(stream));
  return true;
}

size_t SessionTable::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sessions_.size();
}

SessionTable::Slot::~Slot() {
  if (!held_) return;
  std::lock_guard<std::mutex> lock(table_.mu_);
  --table_.reserved_;
}

qc::Result<std::string> SessionTable::Slot::Fill(std::shared_ptr<Session> session) {
  if (!held_) return qc::Error("session slot already filled");
  // Ids are random; a clash is next to impossible but costs nothing to rule out.
  for (int attempt = 0; attempt < 8; ++attempt) {
    qc::Result<std::string> id = NewSessionId();
    if (!id) return id.error();
    std::lock_guard<std::mutex> lock(table_.mu_);
    if (table_.sessions_.count(*id) != 0) continue;
    table_.sessions_.emplace(*id, Entry{std::move(session), {}, table_.clock_()});
    --table_.reserved_;
    held_ = false;
    return id;
  }
  return qc::Error("failed to make a unique session id");
}

}  // namespace mcp
