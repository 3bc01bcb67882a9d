#include "mcp/transport/streamable_http.h"

#include <utility>

#include "mcp/transport/http_listener.h"

// The server is split as Beast's advanced server is: the listener
// (http_listener: accepting, the registry of connections, shutdown), the
// connection (http_connection: reading, handing to the handler, writing,
// keep-alive, time-outs) and the one writer of event streams
// (http_stream_writer). This file is the public face.

namespace mcp {

struct HttpServer::Impl {
  Impl(Server& server, HttpOptions options) : Listener(server, std::move(options)) {}
  HttpListener Listener;
};

HttpServer::HttpServer(Server& server, HttpOptions options)
    : impl_(std::make_unique<Impl>(server, std::move(options))) {}

HttpServer::~HttpServer() { Stop(); }

qc::Status HttpServer::Listen(const std::string& host) { return impl_->Listener.Listen(host); }

uint16_t HttpServer::Port() const { return impl_->Listener.Port(); }

void HttpServer::Start() { impl_->Listener.Start(); }

qc::Status HttpServer::Adopt(int fd) { return impl_->Listener.Adopt(fd); }

qc::Status HttpServer::Wait() { return impl_->Listener.Wait(); }

void HttpServer::Stop() { impl_->Listener.Stop(); }

size_t HttpServer::SessionCount() const { return impl_->Listener.SessionCount(); }

qc::Status ServeHttp(Server& server, const HttpOptions& options) {
  HttpServer http(server, options);
  if (qc::Status s = http.Listen(options.Host); !s) return s;
  http.Start();
  return http.Wait();
}

}  // namespace mcp
