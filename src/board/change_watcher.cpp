#include "board/change_watcher.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "log/logger.h"

namespace qc::board {

ChangeWatcher::ChangeWatcher(Probe probe, Options options)
    : probe_(std::move(probe)), options_(options) {
  std::lock_guard<std::mutex> lock(mu_);
  thread_.Start([this] { Run(); });
}

ChangeWatcher::~ChangeWatcher() { thread_.Stop(); }

void ChangeWatcher::Announce() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Nobody to tell: a listener that comes later starts from a fresh
    // reading, so waking the thread for every write would buy nothing.
    if (listeners_.empty()) return;
    announced_ = true;
  }
  wake_.notify_all();
}

uint64_t ChangeWatcher::Subscribe(Listener listener) {
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = nextId_++;
    listeners_.emplace(id, std::move(listener));
    fresh_.push_back(id);
  }
  // The new listener is told kReady (and the polling starts) right away.
  wake_.notify_all();
  return id;
}

void ChangeWatcher::Unsubscribe(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  listeners_.erase(id);
}

uint64_t ChangeWatcher::version() const {
  std::lock_guard<std::mutex> lock(mu_);
  return version_;
}

size_t ChangeWatcher::listeners() const {
  std::lock_guard<std::mutex> lock(mu_);
  return listeners_.size();
}

void ChangeWatcher::Run() {
  std::optional<uint64_t> seen;  // the probe's last reading
  bool probeFailing = false;
  auto lastSent = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(mu_);
  while (!thread_.StopRequested()) {
    if (listeners_.empty() && !announced_) {
      // Nobody listens: no polling at all. The reading is stale by the time
      // someone comes, so it is taken afresh.
      seen.reset();
      wake_.wait(lock, [this] { return thread_.StopRequested() || announced_ || !listeners_.empty(); });
      continue;
    }
    if (!announced_ && fresh_.empty()) {
      wake_.wait_for(lock, probe_ ? options_.PollInterval : options_.KeepAlive,
                     [this] { return thread_.StopRequested() || announced_ || !fresh_.empty(); });
      if (thread_.StopRequested()) break;
    }
    bool changed = std::exchange(announced_, false);
    // New listeners are told they are ready only after this reading, so a
    // commit made after they read the store is one the next reading sees.
    const std::vector<uint64_t> fresh = std::exchange(fresh_, {});
    if (probe_) {
      lock.unlock();
      Result<uint64_t> reading = probe_();
      lock.lock();
      if (reading.ok()) {
        // A change this process announced is also one the probe sees; the
        // fresh reading keeps it from being told twice.
        if (seen && *seen != *reading) changed = true;
        seen = *reading;
        probeFailing = false;
      } else if (!probeFailing) {
        probeFailing = true;
        LOG_ERROR("Board change watch failed", {{"error", reading.error().message()}});
      }
    }
    const auto now = std::chrono::steady_clock::now();
    const bool keepAlive = !changed && now - lastSent >= options_.KeepAlive;
    if (changed) ++version_;
    if (changed || keepAlive) lastSent = now;
    const uint64_t version = version_;
    // Listeners run on copies and without the lock: they may be slow, and
    // Unsubscribe may drop the originals meanwhile.
    std::vector<std::tuple<uint64_t, Listener, News>> calls;
    for (uint64_t id : fresh) {
      auto it = listeners_.find(id);
      if (it != listeners_.end()) calls.emplace_back(id, it->second, News::kReady);
    }
    if (changed || keepAlive) {
      for (const auto& [id, listener] : listeners_) {
        if (std::find(fresh.begin(), fresh.end(), id) != fresh.end()) continue;
        calls.emplace_back(id, listener, changed ? News::kChange : News::kKeepAlive);
      }
    }
    if (calls.empty()) continue;
    lock.unlock();
    std::vector<uint64_t> gone;
    for (auto& [id, listener, news] : calls) {
      if (!listener(version, news)) gone.push_back(id);
    }
    lock.lock();
    for (uint64_t id : gone) listeners_.erase(id);
  }
}

}  // namespace qc::board
