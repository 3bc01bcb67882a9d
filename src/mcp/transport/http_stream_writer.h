#pragma once

// The one writer of every event stream the HTTP server keeps open (the
// board's, a session's GET stream): the head, the events as chunks, one at a
// time, and the last chunk; and the bound on how far a stream's client may
// fall behind before the stream is closed.

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "mcp/transport/http_route.h"

namespace mcp {

class HttpConnection;

// What waits for one stream's client, counted from the moment an event is
// pushed (on any thread) until the writer hands it to the socket. A client
// that stops reading makes it grow; past either bound the stream is ended
// rather than kept in memory. Thread-safe.
class StreamBacklog {
 public:
  // `path` names the stream in the log line of a client that fell behind.
  StreamBacklog(size_t maxBytes, size_t maxEvents, std::string path)
      : maxBytes_(maxBytes), maxEvents_(maxEvents), path_(std::move(path)) {}

  enum class Admission {
    kQueued,      // counted; write it
    kEnded,       // the stream has ended already
    kFellBehind,  // this event put the stream past a bound: it is ended now, the caller closes it
  };
  // Counts one event of `size` bytes.
  Admission Admit(size_t size);
  // `size` bytes of one event have left the queue for the socket.
  void Dequeued(size_t size);
  void End() { ended_.store(true); }

 private:
  const size_t maxBytes_;
  const size_t maxEvents_;
  const std::string path_;
  std::atomic<bool> ended_{false};
  std::atomic<size_t> bytes_{0};
  std::atomic<size_t> events_{0};
};

// Writes one event stream on its connection. Everything here runs on the
// connection's strand; the connection owns the writer and keeps the
// stream's phase (opening, streaming, ending), the writer what is on its way.
class EventStreamWriter {
 public:
  // `onClose` runs once, when the stream ends for any reason (it may be
  // empty).
  EventStreamWriter(HttpConnection& connection, std::shared_ptr<StreamBacklog> backlog,
                    std::function<void()> onClose);
  EventStreamWriter(const EventStreamWriter&) = delete;
  EventStreamWriter& operator=(const EventStreamWriter&) = delete;

  // Writes `head` (its body dropped), chunked on HTTP/1.1 and up to the end
  // of the connection on HTTP/1.0, then tells the connection
  // (HttpConnection::OnStreamOpen).
  void Open(HttpResponse head);
  // Queues one event (`counted`: the size its backlog counted for it) and
  // writes it when nothing else is on its way.
  void Push(std::string data, size_t counted);
  // The same for the stream's last event: once it is written, the stream
  // ends (HttpConnection::FinishStream).
  void PushLast(std::string data, size_t counted);
  // Ends the stream: what was not written yet is dropped, the backlog and
  // `onClose` are told. Answers whether a write is still on its way, in
  // which case no last chunk may follow it.
  bool End();
  // Writes the terminating chunk, then closes the connection gracefully.
  void WriteLastChunk();

 private:
  void WriteNext();

  HttpConnection& connection_;
  std::shared_ptr<StreamBacklog> backlog_;
  std::function<void()> onClose_;
  bool ended_ = false;
  // The head or a chunk is being written; the next waits for it.
  bool writing_ = false;
  bool finishWhenFlushed_ = false;
  // Each chunk, framed, with the size its backlog counted for it.
  std::deque<std::pair<std::string, size_t>> outbox_;
};

}  // namespace mcp
