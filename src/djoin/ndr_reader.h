// Reading NDR type-serialised data (version 1): a bounds-checked cursor, its primitive reads, and
// the arena that owns everything unpacked from one buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/windows_ids.h"

namespace rz::djoin {

// Owns every block allocated while one buffer is unpacked; all of them go together. The blocks of
// a domain-join blob hold a machine password, so they are wiped before they are freed.
class MemoryContext {
 public:
  MemoryContext() = default;
  MemoryContext(const MemoryContext&) = delete;
  MemoryContext& operator=(const MemoryContext&) = delete;
  ~MemoryContext() { Clear(); }

  // A block of count x elementSize bytes; the size is computed in 64 bits and an overflow raises
  // before anything is allocated.
  void* Alloc(uint64_t count, uint64_t elementSize);
  void* AllocZeroed(uint64_t count, uint64_t elementSize);
  void Clear() noexcept;

  // count value-initialised records. The arena runs no destructor, so records must not need one.
  template <class T>
  std::span<T> New(uint64_t count) {
    static_assert(std::is_trivially_destructible_v<T>);
    T* first = static_cast<T*>(AllocZeroed(count, sizeof(T)));
    std::uninitialized_value_construct_n(first, static_cast<size_t>(count));
    return {first, static_cast<size_t>(count)};
  }

 private:
  struct Block {
    std::unique_ptr<std::byte[]> data;
    size_t size;
  };
  std::vector<Block> blocks_;
};

// What an unpack routine reads: the fixed part (the structure's own fields, a pointer as its
// referent identifier), the deferred part (the pointees, in the order of their pointers), or both.
enum NdrFlags : int { kNdrFixed = 1, kNdrDeferred = 2, kNdrBoth = 3 };

using NdrBytes = std::span<const uint8_t>;  // bytes copied into the arena

// A string as read: its UTF-16LE units, the terminating NUL and the padding unit of an odd count
// included (the consumer trims them).
struct NdrText {
  NdrBytes units;
  std::string_view Bytes() const { return {reinterpret_cast<const char*>(units.data()), units.size()}; }
};

// The cursor over one buffer. Every read is checked against the buffer's end before it is made,
// and every size is computed in 64 bits, so no count in the data can wrap a size or make the
// reader allocate more than the data could fill.
//
// Integers and GUIDs are read at their natural alignment from the buffer's start, as NDR writes
// them. Structures keep that alignment by themselves; only after a byte array whose length is not
// a multiple of 4 (blob contents, registry values) does a writer pad, and the padding is skipped.
class NdrReader {
 public:
  NdrReader(std::span<const uint8_t> buffer, MemoryContext& memory) : buffer_(buffer), memory_(memory) {}

  uint64_t Position() const { return position_; }
  uint64_t Length() const { return buffer_.size(); }
  uint64_t Remaining() const { return limit_ - position_; }
  MemoryContext& Memory() { return memory_; }

  // Runs decode with reads limited to the next size bytes (an embedded blob's content), then
  // moves past them, however much decode read. Content that claims more than its blob holds
  // fails instead of reading on into what follows, so no byte is decoded twice by sibling blobs.
  template <class Decode>
  void WithinNext(uint64_t size, Decode&& decode) {
    uint64_t start = position_;
    Read(size);
    position_ = start;
    uint64_t outerLimit = std::exchange(limit_, start + size);
    try {
      decode();
    } catch (...) {
      limit_ = outerLimit;
      throw;
    }
    limit_ = outerLimit;
    position_ = start + size;
  }

  // size bytes at the position, which moves past them; "NDR context out of bounds" past the end.
  const uint8_t* Read(uint64_t size);
  void Align(uint64_t alignment);
  uint32_t UnpackLong();
  uint16_t UnpackShort();
  uint32_t UnpackPointer() { return UnpackLong(); }
  GuidBytes UnpackGuid();
  // Checks a 16-byte type-serialisation header; "Invalid Custom NDR Header at 0x<offset>".
  void UnpackHeader();
  // A binary SID: its conformant count N, then 8 + 4N bytes, copied into the arena.
  NdrBytes UnpackSid();
  // A conformant varying UTF-16 string, its actual count rounded up to even, copied into the arena.
  NdrText UnpackString();
  // count bytes copied into the arena.
  NdrBytes UnpackBytes(uint64_t count);
  // A conformant array's count, checked so that its elements (at least minElementSize bytes each
  // on the wire) fit in what remains, before the caller allocates them.
  uint32_t UnpackArrayCount(uint64_t minElementSize);

 private:
  std::span<const uint8_t> buffer_;
  uint64_t position_ = 0;
  uint64_t limit_ = buffer_.size();
  MemoryContext& memory_;
};

// The generic shapes every structure unpacks through. A structure T has
//   static constexpr uint64_t kFixedSize;  // bytes of its fixed part on the wire
//   void Unpack(NdrReader&, int flags);

// A full pointer to T: the referent identifier in the fixed part, the pointee (fixed and deferred
// parts) in the deferred part when the identifier is not 0.
template <class T>
struct NdrPointer {
  uint32_t referent = 0;
  T* value = nullptr;

  static constexpr uint64_t kFixedSize = 4;
  void Unpack(NdrReader& reader, int flags) {
    if (flags & kNdrFixed) referent = reader.UnpackPointer();
    if ((flags & kNdrDeferred) && referent != 0) {
      value = reader.Memory().New<T>(1).data();
      value->Unpack(reader, kNdrBoth);
    }
  }
};

// A type-serialised value: its header, then the value whole. Nothing is deferred.
template <class T>
void UnpackSerialized(NdrReader& reader, T& value, int flags = kNdrBoth) {
  if (!(flags & kNdrFixed)) return;
  reader.UnpackHeader();
  value.Unpack(reader, kNdrBoth);
}

// A conformant array of structures: its count, then the fixed parts of all elements, then their
// deferred parts, in element order.
template <class T>
std::span<T> UnpackConformantArray(NdrReader& reader) {
  uint32_t count = reader.UnpackArrayCount(T::kFixedSize);
  std::span<T> elements = reader.Memory().New<T>(count);
  for (T& element : elements) element.Unpack(reader, kNdrFixed);
  for (T& element : elements) element.Unpack(reader, kNdrDeferred);
  return elements;
}

}  // namespace rz::djoin
