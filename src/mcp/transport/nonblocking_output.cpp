#include "mcp/transport/nonblocking_output.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace mcp {

NonBlockingOutput::NonBlockingOutput(int fd) : fd_(fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    socket_ = true;
    return;
  }
  if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) return;
  // Already non-blocking: nothing to do.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) return;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const int copy = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (copy < 0) return;
  // Only the same pipe or device will do; a path that has come to name
  // something else since is not written to.
  struct stat copied {};
  if (::fstat(copy, &copied) != 0 || copied.st_dev != st.st_dev || copied.st_ino != st.st_ino ||
      copied.st_rdev != st.st_rdev) {
    ::close(copy);
    return;
  }
  fd_ = copy;
  owned_ = true;
}

NonBlockingOutput::~NonBlockingOutput() {
  if (owned_) ::close(fd_);
}

ssize_t NonBlockingOutput::WriteSome(const iovec* parts, int count) const {
  if (!socket_) return ::writev(fd_, parts, count);
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = static_cast<size_t>(count);
  return ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace mcp
