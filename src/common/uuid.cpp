#include "common/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace qc {

Status RandomBytes(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  // getrandom may return fewer bytes than asked (large requests, signals).
  while (n > 0) {
    const ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("failed to read random bytes: ") + std::strerror(errno));
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return Status::Ok();
}

Result<std::string> NewUuidV4() {
  // Each thread draws random bytes for sixteen identifiers at a time: one
  // system call per sixteen creations instead of one each. Bytes handed out
  // are wiped from the pool.
  thread_local uint8_t pool[256];
  thread_local size_t left = 0;
  if (left < 16) {
    if (Status s = RandomBytes(pool, sizeof pool); !s) return s.error();
    left = sizeof pool;
  }
  uint8_t b[16];
  uint8_t* next = pool + (sizeof pool - left);
  std::memcpy(b, next, sizeof b);
  std::memset(next, 0, sizeof b);
  left -= sizeof b;
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

}  // namespace qc
