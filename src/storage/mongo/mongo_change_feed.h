#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/stoppable_thread.h"
#include "storage/mongo/mongo_connection.h"

namespace qc {

// Tells `onChange` whenever anyone writes to the database, from a thread of
// its own, until destroyed. A change stream on the database where the
// deployment offers one (replica sets and sharded clusters); on a single
// server, which has none, the server's write counters, read every 2 s (so a
// write elsewhere on that server may be told too, which costs a page one
// needless re-read). Calls may come in bursts; listeners coalesce them.
class MongoChangeFeed {
 public:
  MongoChangeFeed(std::shared_ptr<MongoConnection> connection, std::function<void()> onChange);
  ~MongoChangeFeed();
  MongoChangeFeed(const MongoChangeFeed&) = delete;
  MongoChangeFeed& operator=(const MongoChangeFeed&) = delete;

 private:
  void Run();
  // Follows a change stream until it fails or the feed stops. False when
  // the deployment offers no change streams.
  bool FollowStream();
  void PollCounters();
  bool Pause(std::chrono::milliseconds howLong);  // false once stopping

  std::shared_ptr<MongoConnection> connection_;
  std::function<void()> onChange_;
  std::mutex mu_;
  std::condition_variable wake_;
  StoppableThread thread_{mu_, wake_};
};

}  // namespace qc
