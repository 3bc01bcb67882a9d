#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/result.h"
#include "common/stoppable_thread.h"

namespace qc::board {

// Tells every open board that the store has changed, whoever changed it.
// Writes made in this process announce themselves (AnnouncingTaskStorage);
// writes of other processes sharing the store are found by a probe, a cheap
// reading that moves whenever anyone commits (SQLite's PRAGMA data_version),
// polled only while someone listens; a store that can push its changes (a
// MongoDB change stream) calls Announce instead and needs no probe.
class ChangeWatcher {
 public:
  // Gives a value that differs from the last one after any commit.
  using Probe = std::function<Result<uint64_t>()>;

  enum class News {
    // First call to a new listener, once the watcher has its bearings: any
    // change from here on will be told, so the listener may read the store
    // now and miss nothing.
    kReady,
    kChange,
    // Nothing happened for Options::KeepAlive; sent so that a client or a proxy
    // that has gone is noticed on quiet streams.
    kKeepAlive,
  };
  // Told the running count of changes seen. Returns false to leave.
  using Listener = std::function<bool(uint64_t version, News news)>;

  struct Options {
    std::chrono::milliseconds PollInterval{250};
    std::chrono::milliseconds KeepAlive{20000};
  };

  // `probe` may be empty.
  ChangeWatcher(Probe probe, Options options);
  ~ChangeWatcher();  // Stops the thread; listeners are dropped unheard.
  ChangeWatcher(const ChangeWatcher&) = delete;
  ChangeWatcher& operator=(const ChangeWatcher&) = delete;

  // Any thread: something in the store changed.
  void Announce();

  uint64_t Subscribe(Listener listener);
  void Unsubscribe(uint64_t id);

  uint64_t version() const;
  size_t listeners() const;

 private:
  void Run();

  const Probe probe_;
  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::map<uint64_t, Listener> listeners_;
  std::vector<uint64_t> fresh_;  // listeners not yet told kReady
  uint64_t nextId_ = 1;
  uint64_t version_ = 0;
  bool announced_ = false;
  StoppableThread thread_{mu_, wake_};
};

}  // namespace qc::board
