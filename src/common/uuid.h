#pragma once

#include <string>

#include "common/result.h"

namespace qc {

// A random (version 4) UUID in canonical 36-character lower-case form, from
// the OS's cryptographic random source. Fails only if that source does.
Result<std::string> NewUuidV4();

// `n` bytes from the OS's cryptographic random source.
Status RandomBytes(void* out, size_t n);

}  // namespace qc
