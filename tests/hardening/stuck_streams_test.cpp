// Frozen browser tabs: board event streams whose clients never read, while
// the board takes a steady stream of writes. Each write is news for every
// stream; a stream that falls too far behind is closed instead of queueing
// the news in the server, so the server's memory (RSS, sampled throughout)
// stays within a bound however long the writes go on.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace qc::hardening {
namespace {

using namespace qc::testing;

constexpr int kStuckStreams = 40;
constexpr int kWriters = 2;
constexpr int kWritesEach = 20000;
// The watcher folds writes that come close together into one event, so the
// run goes on until a stream that reads has seen this many (or the time
// limit): each stuck stream was then sent as many, several times what its
// socket buffers and its 1,000-event bound can hold.
constexpr int kEventsWanted = 10000;
constexpr auto kRunLimit = std::chrono::seconds(60);
constexpr size_t kMiB = 1024 * 1024;

// Counts the change events of one stream that reads everything, until
// `stop`; the socket has a receive time-out, so each wait is bounded.
void CountEvents(int fd, std::atomic<bool>& stop, std::atomic<int>& events) {
  const std::string mark = "event: change";
  std::string tail;
  char buf[16384];
  while (!stop) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return;
    if (n < 0) continue;  // the time-out: look at `stop` again
    tail.append(buf, static_cast<size_t>(n));
    for (size_t at = tail.find(mark); at != std::string::npos; at = tail.find(mark, at + 1)) ++events;
    // Keep only what could be the start of a mark cut by the read.
    tail.erase(0, tail.size() > mark.size() ? tail.size() - mark.size() + 1 : 0);
  }
}

// A client with a tiny receive window that asks for the event stream, reads
// its head and then nothing more. -1 on failure.
int OpenStuckEventStream(uint16_t port) {
  return qc::testing::OpenStuckStream(port, RawRequest("GET", "/board/api/events", {{"Accept", "text/event-stream"}}));
}

TEST(StuckStreamsTest, ServerMemoryStaysBoundedUnderWritesWithFrozenReaders) {
  ScratchDir data{"qc_hardening"};
  ServerProcess server;
  ASSERT_TRUE(server.StartHttp(data.path(), {"COORDINATOR_BOARD=on"})) << server.Stderr();

  std::vector<int> stuck;
  for (int i = 0; i < kStuckStreams; ++i) {
    stuck.push_back(OpenStuckEventStream(server.port()));
    ASSERT_GE(stuck.back(), 0) << "stream " << i;
  }
  const int probe = OpenStuckEventStream(server.port());
  ASSERT_GE(probe, 0);
  const timeval wait{0, 100 * 1000};
  ::setsockopt(probe, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::atomic<bool> stopProbe{false};
  std::atomic<int> events{0};
  std::thread reader([&] { CountEvents(probe, stopProbe, events); });

  const size_t baseline = server.RssBytes();
  ASSERT_GT(baseline, 0u);

  std::atomic<bool> done{false};
  std::atomic<int> writes{0};
  std::atomic<int> failures{0};
  const auto giveUp = std::chrono::steady_clock::now() + kRunLimit;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      RawClient client(server.port());
      for (int i = 0; i < kWritesEach && events.load() < kEventsWanted && std::chrono::steady_clock::now() < giveUp;
           ++i) {
        const std::string body = R"({"prompt":"write )" + std::to_string(w) + "-" + std::to_string(i) + R"("})";
        std::optional<HttpReply> r =
            client.Send(RawRequest("POST", "/board/api/human-tasks", {{"Content-Type", "application/json"}}, body))
                ? client.ReadResponse()
                : std::nullopt;
        if (!r || r->Status != 201) {
          ++failures;
          return;
        }
        ++writes;
      }
    });
  }
  std::thread closer([&] {
    for (std::thread& t : writers) t.join();
    done = true;
  });
  size_t peak = baseline;
  while (!done) {
    peak = std::max(peak, server.RssBytes());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  closer.join();
  peak = std::max(peak, server.RssBytes());
  stopProbe = true;
  reader.join();
  ::close(probe);

  const std::string log = server.Stderr();
  size_t closedForLag = 0;
  for (size_t at = log.find("Closing an event stream whose client fell behind"); at != std::string::npos;
       at = log.find("Closing an event stream whose client fell behind", at + 1)) {
    ++closedForLag;
  }
  RecordFigure("stuck streams: writes", std::to_string(writes.load()));
  RecordFigure("stuck streams: events per stream", std::to_string(events.load()));
  RecordFigure("stuck streams: RSS growth", std::to_string((peak - baseline) / 1024) + " KiB");
  RecordFigure("stuck streams: closed for lag", std::to_string(closedForLag));
  for (int fd : stuck) ::close(fd);

  EXPECT_EQ(failures.load(), 0) << log;
  EXPECT_GT(writes.load(), 1000);
  EXPECT_GT(events.load(), 0);
  // Each stream holds at most 1 MiB or 1,000 events before it is closed;
  // forty of them, with room for the store's own growth under the writes.
  EXPECT_LT(peak - baseline, 64 * kMiB) << "baseline " << baseline << ", peak " << peak;
  // Every stuck stream fell past its bound and was closed, with one log line
  // each; a slow build that ran out of time before enough events may have
  // closed fewer, never more.
  if (events.load() >= kEventsWanted) {
    EXPECT_EQ(closedForLag, static_cast<size_t>(kStuckStreams)) << log;
  } else {
    EXPECT_LE(closedForLag, static_cast<size_t>(kStuckStreams)) << log;
  }
  EXPECT_EQ(SanitizerReport(log), "");
}

}  // namespace
}  // namespace qc::hardening
