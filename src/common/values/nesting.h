// The one bound on how deeply the values we read, build and write may nest.
#pragma once

#include "common/exceptions.h"

namespace rz {

// As deep as the JSON parser reads (its own bound), so that whatever it reads can be walked
// again; every recursion over nested values keeps within it, whatever the data or the
// interpreter's recursion limit, and so within any thread's stack.
inline constexpr int kMaxNestingDepth = 1024;

// Data nested deeper than kMaxNestingDepth.
class ENestingTooDeep : public EPelkException {
 public:
  ENestingTooDeep() : EPelkException("Maximum nesting depth exceeded") {}
};

// Held for each container a walk enters: past the bound, throws ENestingTooDeep. The count is
// the thread's, so a walk that starts another (a writer called from a converter) counts on.
class NestingGuard {
 public:
  NestingGuard() {
    if (depth_ >= kMaxNestingDepth) throw ENestingTooDeep();
    ++depth_;
  }
  ~NestingGuard() { --depth_; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;

 private:
  static inline thread_local int depth_ = 0;
};

}  // namespace rz
