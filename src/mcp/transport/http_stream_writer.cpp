/*
 * Writes one event stream onto an HTTP connection and bounds how far its client may fall behind.
 * StreamBacklog counts pushed events with atomics from any thread; the first event to pass either
 * bound flips ended_, so exactly one caller gets kFellBehind. EventStreamWriter runs on the
 * connection's strand: it writes the head, then drains outbox_ one chunk at a time, with writing_
 * blocking a second write and each completion calling WriteNext again. PushLast finishes the
 * stream once the outbox empties; End drops what is queued and runs onClose once, and
 * WriteLastChunk then ends the body and closes gracefully.
 */
#include "mcp/transport/http_stream_writer.h"

#include <cstdint>
#include <cstdio>

#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "log/logger.h"
#include "mcp/transport/http_connection.h"

namespace mcp {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

// A zero-size chunk with an empty trailer, which ends a chunked body; its terminating NUL is not
// sent.
constexpr char kLastChunk[] = "0\r\n\r\n";
// The kernel's send buffer of an event stream.
constexpr int kStreamSendBuffer = 64 * 1024;

}  // namespace

StreamBacklog::Admission StreamBacklog::Admit(size_t size) {
  if (ended_.load()) return Admission::kEnded;
  // fetch_add returns the previous total, so adding `size` gives the total with this event: 60000
  // queued plus a 5000-byte event makes 65000, which is then compared with maxBytes_.
  const size_t bytes = bytes_.fetch_add(size) + size;
  const size_t events = events_.fetch_add(1) + 1;
  if (bytes > maxBytes_ || events > maxEvents_) {
    // The exchange lets only the first event past a bound log and report kFellBehind; another
    // event crossing at the same time gets kEnded.
    if (ended_.exchange(true)) return Admission::kEnded;
    LOG_INFO("Closing an event stream whose client fell behind",
             {{"path", path_},
              {"queued_bytes", static_cast<int64_t>(bytes)},
              {"queued_events", static_cast<int64_t>(events)}});
    return Admission::kFellBehind;
  }
  return Admission::kQueued;
}

void StreamBacklog::Dequeued(size_t size) {
  bytes_.fetch_sub(size);
  events_.fetch_sub(1);
}

EventStreamWriter::EventStreamWriter(HttpConnection& connection, std::shared_ptr<StreamBacklog> backlog,
                                     std::function<void()> onClose)
    : connection_(connection), backlog_(std::move(backlog)), onClose_(std::move(onClose)) {}

void EventStreamWriter::Open(HttpResponse head) {
  // A stream's events are small; a fixed send buffer (no growth to
  // megabytes) keeps what the kernel holds for a client that stopped
  // reading small, and lets the backlog bound notice such a client soon.
  beast::error_code ignored;
  connection_.socket_.set_option(net::socket_base::send_buffer_size(kStreamSendBuffer), ignored);
  head.body().clear();
  // Beast counts HTTP/1.1 as 11.
  if (connection_.request_.version() >= 11) {
    head.keep_alive(true);
    head.chunked(true);
  } else {
    // HTTP/1.0 has no chunks: the end of the stream is the end of the connection.
    head.keep_alive(false);
  }
  auto res = std::make_shared<HttpResponse>(std::move(head));
  auto serializer = std::make_shared<http::response_serializer<http::string_body>>(*res);
  // Set before the head is written, so a Push that arrives meanwhile only queues its chunk.
  writing_ = true;
  connection_.SetWriteDeadline(connection_.TransferTimeout());
  http::async_write_header(connection_.socket_, *serializer,
                           [this, self = connection_.shared_from_this(), res, serializer](beast::error_code ec, size_t) {
                             self->writeExpiry_ = HttpConnection::kNever;
                             writing_ = false;
                             if (self->IsClosed()) return;
                             if (ec) return self->Close();
                             // If the connection declines the opened stream, nothing queued is
                             // written.
                             if (!self->OnStreamOpen()) return;
                             WriteNext();
                           });
}

void EventStreamWriter::Push(std::string data, size_t counted) {
  if (ended_) return;
  // An empty event only gives its counted size back; framed, it would be a zero-size chunk, which
  // ends a chunked body.
  if (data.empty()) {
    backlog_->Dequeued(counted);
    return;
  }
  if (connection_.request_.version() >= 11) {
    char size[32];
    // The hex size line of the chunk: a 10-byte event becomes "a\r\n", the data, then "\r\n".
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    data.insert(0, size, static_cast<size_t>(n));
    data += "\r\n";
  }
  outbox_.emplace_back(std::move(data), counted);
  WriteNext();
}

void EventStreamWriter::PushLast(std::string data, size_t counted) {
  finishWhenFlushed_ = true;
  Push(std::move(data), counted);
}

void EventStreamWriter::WriteNext() {
  if (connection_.IsClosed() || writing_) return;
  if (outbox_.empty()) {
    // The exchange clears the flag, so FinishStream runs once per PushLast.
    if (std::exchange(finishWhenFlushed_, false)) connection_.FinishStream();
    return;
  }
  writing_ = true;
  auto chunk = std::make_shared<std::string>(std::move(outbox_.front().first));
  // The backlog stops counting a chunk when it leaves the outbox, before its write completes; the
  // lambda's copy of `chunk` keeps the bytes alive until then.
  backlog_->Dequeued(outbox_.front().second);
  outbox_.pop_front();
  connection_.SetWriteDeadline(connection_.TransferTimeout());
  net::async_write(connection_.socket_, net::buffer(*chunk),
                   [this, self = connection_.shared_from_this(), chunk](beast::error_code ec, size_t) {
                     self->writeExpiry_ = HttpConnection::kNever;
                     writing_ = false;
                     if (self->IsClosed()) return;
                     if (ec) return self->Close();
                     WriteNext();
                   });
}

bool EventStreamWriter::End() {
  outbox_.clear();
  if (!ended_) {
    ended_ = true;
    backlog_->End();
    if (std::function<void()> onClose = std::exchange(onClose_, nullptr)) onClose();
  }
  // While a write is still in flight, the caller must not send the last chunk after it.
  return writing_;
}

void EventStreamWriter::WriteLastChunk() {
  writing_ = true;
  connection_.SetWriteDeadline(connection_.TransferTimeout());
  net::async_write(connection_.socket_, net::buffer(kLastChunk, sizeof kLastChunk - 1),
                   [this, self = connection_.shared_from_this()](beast::error_code ec, size_t) {
                     self->writeExpiry_ = HttpConnection::kNever;
                     writing_ = false;
                     if (self->IsClosed()) return;
                     if (ec) return self->Close();
                     self->CloseGracefully();
                   });
}

}  // namespace mcp
