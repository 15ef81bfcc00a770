// What objects really take on the heap, for memory bounds that must count what is held and not
// only the bytes of the data: glibc's chunks (an 8-byte header, 16-byte steps, 32 bytes at
// least), a string's capacity beyond the room it keeps inline, a vector's capacity, the control
// block std::make_shared puts before its object. Every count errs on the high side.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rz {

// The chunk that malloc gives for a request of `bytes`.
constexpr int64_t HeapChunkBytes(size_t bytes) {
  if (bytes == 0) return 0;
  return std::max<int64_t>(32, static_cast<int64_t>((bytes + 8 + 15) & ~size_t{15}));
}

// The heap a string holds beyond the object itself: nothing while it fits the inline buffer.
inline int64_t HeapBytesOf(const std::string& text) {
  return text.capacity() > std::string().capacity() ? HeapChunkBytes(text.capacity() + 1) : 0;
}

// The heap of a vector's buffer (its capacity, not its size), not counting what its items own.
template <class Item>
int64_t HeapBytesOf(const std::vector<Item>& items) {
  return HeapChunkBytes(items.capacity() * sizeof(Item));
}

// The one chunk of std::make_shared<T>: the object and its reference counts (and vtable).
template <class T>
constexpr int64_t SharedObjectHeapBytes() {
  return HeapChunkBytes(sizeof(T) + 2 * sizeof(void*));
}

}  // namespace rz
