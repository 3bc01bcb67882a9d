#pragma once

#include <chrono>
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
// deployment offers one (replica sets and sharded clusters). Elsewhere (a
// single server, or a wire-compatible one such as mongo-java-server) one
// `dbStats` command on the database every `pollInterval`, whatever the
// number of listeners: its document count and data size move with every
// write this server makes, since each task write also adds a history event
// and knowledge is only ever added. The server-wide write counters of
// `serverStatus` would also move with other databases' writes, and not every
// server reports them. The feed's start (a stream's opening, the first
// reading) is told as a change too: what was written before it had its
// bearings reaches a listener that was already there as one re-read. Calls
// may come in bursts; listeners coalesce them.
class MongoChangeFeed {
 public:
  MongoChangeFeed(std::shared_ptr<MongoConnection> connection, std::function<void()> onChange,
                  std::chrono::milliseconds pollInterval);
  ~MongoChangeFeed();
  MongoChangeFeed(const MongoChangeFeed&) = delete;
  MongoChangeFeed& operator=(const MongoChangeFeed&) = delete;

 private:
  void Run();
  // Follows a change stream until it fails or the feed stops. False when
  // the deployment offers no change streams.
  bool FollowStream();
  void PollDatabaseStats();
  bool Pause(std::chrono::milliseconds howLong);  // false once stopping

  std::shared_ptr<MongoConnection> connection_;
  std::function<void()> onChange_;
  const std::chrono::milliseconds pollInterval_;
  std::mutex mu_;
  std::condition_variable wake_;
  StoppableThread thread_{mu_, wake_};
};

}  // namespace qc
