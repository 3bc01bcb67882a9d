#pragma once

#include <sys/types.h>
#include <sys/uio.h>

namespace mcp {

// Writes to a descriptor this process may share with others (standard
// output) without ever blocking, so a reader that stops reading cannot hold
// the writer, and with it an orderly shutdown, for longer than the writer
// chooses to wait. The shared descriptor's own flags are left alone, since
// its other holders (the parent, a shell) would see them change:
// - a pipe or a terminal is opened a second time, non-blocking, through
//   /proc/self/fd (a new open file description of the same pipe or device);
// - a socket is written with MSG_DONTWAIT on each call;
// - anything else (a regular file) is written as it is: it never waits on a
//   reader. So is a pipe that cannot be opened again (no /proc).
class NonBlockingOutput {
 public:
  explicit NonBlockingOutput(int fd);
  ~NonBlockingOutput();
  NonBlockingOutput(const NonBlockingOutput&) = delete;
  NonBlockingOutput& operator=(const NonBlockingOutput&) = delete;

  // As writev: bytes written, or -1 with errno (EAGAIN when the reader has
  // no room now; wait for POLLOUT on fd()). Never raises SIGPIPE on a socket.
  ssize_t WriteSome(const iovec* parts, int count) const;

  // The descriptor to poll for room.
  int fd() const { return fd_; }

 private:
  int fd_;
  bool owned_ = false;   // fd_ is this object's own copy
  bool socket_ = false;  // written with sendmsg
};

}  // namespace mcp
