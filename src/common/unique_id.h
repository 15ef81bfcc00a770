// Process-unique, increasing 64-bit identifiers: counter | process identifier << 15 | seconds << 31.
#pragma once

#include <cstdint>
#include <mutex>

#include "common/fork_safety.h"

namespace rz {

struct UniqueIdStats {
  uint16_t identifier;
  uint64_t computedCount;
  uint64_t collisions;
  uint32_t lastUnixCreateTime;
};

class UniqueIdentifierGenerator {
 public:
  explicit UniqueIdentifierGenerator(uint16_t processIdentifier) : identifier_(processIdentifier) {}

  // Never decreases; more than 32767 identifiers in one second borrow the seconds that follow.
  int64_t Next();
  UniqueIdStats Stats() const;

 private:
  mutable ForkSafeMutex lock_{AtFork::Wait};
  uint16_t identifier_;
  uint32_t lastTime_ = 0;
  uint32_t counter_ = 0;
  uint64_t computed_ = 0;
  uint64_t collisions_ = 0;
};

// The module's generator, process identifier 100.
UniqueIdentifierGenerator& ModuleIdGenerator();

// The next identifier for `appid` (its low 16 bits): one generator per appid is kept for the
// process, so that no identifier is ever given twice.
int64_t MakeMonotonicId(int appid);

}  // namespace rz
