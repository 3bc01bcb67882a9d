// The load driver's floor: a process that answers every message with the
// message itself and does nothing else, so the driver can measure what its
// own spawning, framing, pipes, sockets and parsing cost.
//
//   echo_server          newline-delimited messages on stdin, echoed on stdout
//   echo_server http P   HTTP/1.1 on 127.0.0.1:P; every request is answered
//                        200 with its own body (and an Mcp-Session-Id), over
//                        keep-alive connections, from one epoll thread
//
// Both end when their input ends or on SIGTERM.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int RunStdio() {
  std::string pending;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    pending.append(buf, static_cast<size_t>(n));
    // Echo whole lines only, as one write each, the way a server replies.
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (!WriteAll(1, pending.data() + start, nl + 1 - start)) return 1;
    }
    pending.erase(0, start);
  }
}

// --- HTTP --------------------------------------------------------------------

struct Conn {
  int Fd;
  std::string In;
  std::string Out;
};

// Case-insensitive search for a header's value in a request head.
std::string_view HeaderValue(std::string_view head, std::string_view name) {
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
    pos += 2;
    if (head.size() - pos < name.size() + 1) return {};
    if (strncasecmp(head.data() + pos, name.data(), name.size()) == 0 && head[pos + name.size()] == ':') {
      size_t v = pos + name.size() + 1;
      while (v < head.size() && head[v] == ' ') ++v;
      size_t end = head.find("\r\n", v);
      return head.substr(v, end - v);
    }
  }
  return {};
}

// Answers every complete request in c.in; false when the input is unusable.
bool Serve(Conn& c) {
  size_t start = 0;
  for (;;) {
    const std::string_view in(c.In.data() + start, c.In.size() - start);
    const size_t headEnd = in.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) break;
    const std::string_view head = in.substr(0, headEnd);
    const std::string_view lengthText = HeaderValue(head, "content-length");
    const size_t length = lengthText.empty() ? 0 : std::strtoul(std::string(lengthText).c_str(), nullptr, 10);
    if (in.size() < headEnd + 4 + length) break;
    const std::string_view body = in.substr(headEnd + 4, length);
    c.Out += "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nMcp-Session-Id: echo\r\nContent-Length: ";
    c.Out += std::to_string(body.size());
    c.Out += "\r\n\r\n";
    c.Out += body;
    start += headEnd + 4 + length;
  }
  c.In.erase(0, start);
  return true;
}

int RunHttp(int port) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 512) != 0) {
    std::perror("echo_server: listen");
    return 1;
  }
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  std::unordered_map<int, std::unique_ptr<Conn>> conns;
  epoll_event events[256];
  char buf[1 << 16];
  for (;;) {
    int n = ::epoll_wait(ep, events, 256, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener) {
        for (;;) {
          int s = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (s < 0) break;
          ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = s;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, s, &cev);
          conns.emplace(s, std::make_unique<Conn>(Conn{s, {}, {}}));
        }
        continue;
      }
      auto it = conns.find(fd);
      if (it == conns.end()) continue;
      Conn& c = *it->second;
      bool close = false;
      for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r > 0) {
          c.In.append(buf, static_cast<size_t>(r));
          continue;
        }
        if (r == 0) close = true;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) close = true;
        break;
      }
      if (!close && Serve(c) && !c.Out.empty()) {
        // Replies are small; a socket that will not take one at once is a
        // client that stopped reading, and the floor has no use for it.
        ssize_t w = ::write(fd, c.Out.data(), c.Out.size());
        if (w != static_cast<ssize_t>(c.Out.size())) close = true;
        c.Out.clear();
      }
      if (close) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        conns.erase(it);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc >= 3 && std::string_view(argv[1]) == "http") return RunHttp(std::atoi(argv[2]));
  return RunStdio();
}
