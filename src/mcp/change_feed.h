#pragma once

#include <cstdint>
#include <functional>

namespace mcp {

// Where the protocol layer hears that the stores may have changed, by this
// process or by any other sharing them. The protocol layer knows no store:
// src/main wires this to the store's change watcher.
class ChangeFeed {
 public:
  virtual ~ChangeFeed() = default;

  // `changed` runs on the feed's own thread once the feed has its bearings
  // (so a reading taken after that call misses nothing) and after every
  // change from then on. It must return quickly. Gives the id for Unlisten.
  virtual uint64_t Listen(std::function<void()> changed) = 0;
  // The listener is dropped; a call already under way may still finish.
  virtual void Unlisten(uint64_t id) = 0;
};

}  // namespace mcp
