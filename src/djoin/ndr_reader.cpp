// The NDR cursor and its arena.
#include "djoin/ndr_reader.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "common/exceptions.h"
#include "common/byte_order.h"
#include "common/secret_text.h"

namespace rz::djoin {
namespace {

constexpr uint8_t kCommonHeader[8] = {0x01, 0x10, 0x08, 0x00, 0xCC, 0xCC, 0xCC, 0xCC};

[[noreturn]] void ThrowOutOfBounds() { throw EPelkException("NDR context out of bounds"); }

// T at `bytes`, which the cursor has already checked to hold sizeof(T) bytes.
template <class T>
T LittleEndian(const uint8_t* bytes) {
  return *LittleEndianAt<T>({reinterpret_cast<const char*>(bytes), sizeof(T)}, 0);
}

}  // namespace

void* MemoryContext::Alloc(uint64_t count, uint64_t elementSize) {
  if (elementSize != 0 && count > std::numeric_limits<size_t>::max() / elementSize)
    throw EPelkException("NDR allocation too large");
  size_t size = static_cast<size_t>(count * elementSize);
  // One byte at least, so that every block has an address of its own.
  blocks_.push_back({std::make_unique_for_overwrite<std::byte[]>(size ? size : 1), size});
  return blocks_.back().data.get();
}

void* MemoryContext::AllocZeroed(uint64_t count, uint64_t elementSize) {
  void* block = Alloc(count, elementSize);
  std::memset(block, 0, blocks_.back().size);
  return block;
}

void MemoryContext::Clear() noexcept {
  for (Block& block : blocks_) WipeBytes(block.data.get(), block.size);
  blocks_.clear();
}

void NdrReader::Align(uint64_t alignment) {
  uint64_t padding = (alignment - position_ % alignment) % alignment;
  Read(padding);
}

const uint8_t* NdrReader::Read(uint64_t size) {
  if (size > Remaining()) ThrowOutOfBounds();
  const uint8_t* at = buffer_.data() + position_;
  position_ += size;
  return at;
}

uint32_t NdrReader::UnpackLong() {
  Align(4);
  return LittleEndian<uint32_t>(Read(4));
}

uint16_t NdrReader::UnpackShort() {
  Align(2);
  return LittleEndian<uint16_t>(Read(2));
}

GuidBytes NdrReader::UnpackGuid() {
  GuidBytes guid;
  Align(4);
  std::memcpy(guid.data(), Read(guid.size()), guid.size());
  return guid;
}

void NdrReader::UnpackHeader() {
  uint64_t offset = position_;
  const uint8_t* header = Read(16);
  // The object length is checked against the whole buffer, as the writer's framing promises; it
  // does not limit later reads.
  bool valid = std::memcmp(header, kCommonHeader, sizeof kCommonHeader) == 0 &&
               LittleEndian<uint32_t>(header + 8) <= buffer_.size() - 16 && LittleEndian<uint32_t>(header + 12) == 0;
  if (!valid) {
    char message[64];
    std::snprintf(message, sizeof message, "Invalid Custom NDR Header at 0x%llX",
                  static_cast<unsigned long long>(offset));
    throw EPelkException(message);
  }
}

NdrBytes NdrReader::UnpackBytes(uint64_t count) {
  const uint8_t* source = Read(count);
  auto* block = static_cast<uint8_t*>(memory_.Alloc(count, 1));
  if (count) std::memcpy(block, source, static_cast<size_t>(count));
  return {block, static_cast<size_t>(count)};
}

NdrBytes NdrReader::UnpackSid() {
  uint64_t count = UnpackLong();
  return UnpackBytes(8 + 4 * count);
}

NdrText NdrReader::UnpackString() {
  UnpackLong();  // maximum count
  UnpackLong();  // offset
  uint64_t actual = UnpackLong();
  uint64_t units = actual + (actual & 1);  // the padding unit of an odd count is read with it
  return {UnpackBytes(2 * units)};
}

uint32_t NdrReader::UnpackArrayCount(uint64_t minElementSize) {
  uint32_t count = UnpackLong();
  if (static_cast<uint64_t>(count) * minElementSize > Remaining()) ThrowOutOfBounds();
  return count;
}

}  // namespace rz::djoin
