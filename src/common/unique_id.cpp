// The identifier generators: the module's own, and one per other application identifier.
#include "common/unique_id.h"

#include <ctime>
#include <map>
#include <memory>

#include "common/no_destructor.h"

namespace rz {
namespace {

constexpr uint16_t kModuleIdentifier = 100;
constexpr uint32_t kCounterLimit = 0x7FFF;

}  // namespace

int64_t UniqueIdentifierGenerator::Next() {
  std::lock_guard<ForkSafeMutex> guard(lock_);
  // Seconds since the epoch, cut to 32 bits; a clock that steps back leaves lastTime_ as it is, so
  // identifiers keep rising.
  auto now = static_cast<uint32_t>(std::time(nullptr));
  if (lastTime_ < now) {
    lastTime_ = now;
    counter_ = 0;
  }
  // After 32767 identifiers in one second the next one moves into the following second: at time T
  // with counter_ 0x7FFF, the result carries T+1 and counter 0, and collisions_ counts the borrow.
  if (counter_ == kCounterLimit) {
    ++lastTime_;
    ++collisions_;
    counter_ = 0;
  } else {
    ++counter_;
  }
  ++computed_;
  return static_cast<int64_t>(counter_ | static_cast<uint64_t>(identifier_) << 15 |
                              static_cast<uint64_t>(lastTime_) << 31);
}

UniqueIdStats UniqueIdentifierGenerator::Stats() const {
  std::lock_guard<ForkSafeMutex> guard(lock_);
  return {identifier_, computed_, collisions_, lastTime_};
}

UniqueIdentifierGenerator& ModuleIdGenerator() {
  static constinit ForkSafeLazy<UniqueIdentifierGenerator> generator;
  return generator.Get([] { return UniqueIdentifierGenerator(kModuleIdentifier); });
}

namespace {

// Made at load, never lazily: see common/fork_safety.h.
NoDestructor<ForkSafeMutex> lock(AtFork::Wait);
NoDestructor<std::map<uint16_t, std::unique_ptr<UniqueIdentifierGenerator>>> generators;

}  // namespace

int64_t MakeMonotonicId(int appid) {
  // Only the low 16 bits choose the generator: appid 65636 gives 100 and so shares the module's
  // generator.
  auto identifier = static_cast<uint16_t>(appid);
  if (identifier == kModuleIdentifier) return ModuleIdGenerator().Next();
  UniqueIdentifierGenerator* generator;
  {
    std::lock_guard<ForkSafeMutex> guard(*lock);
    auto& slot = (*generators)[identifier];
    if (!slot) slot = std::make_unique<UniqueIdentifierGenerator>(identifier);
    generator = slot.get();
  }
  // Called after the lock is released; the generator stays at its address because this code only
  // ever adds to the map.
  return generator->Next();
}

}  // namespace rz
