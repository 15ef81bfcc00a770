// Arguments parsed by PyArg formats that hold on to Python memory until released.
#pragma once

#include <string>

#include "host/python.h"

namespace rz::py {

// A bytes-like argument ("s*", "z*"). Its buffer is released when the argument goes out of scope,
// on every path: pass Out() to the parser and copy the bytes out with Bytes().
class BufferArg {
 public:
  BufferArg() noexcept = default;
  BufferArg(const BufferArg&) = delete;
  BufferArg& operator=(const BufferArg&) = delete;
  ~BufferArg() {
    if (view_.obj) PyBuffer_Release(&view_);
  }

  Py_buffer* Out() noexcept { return &view_; }
  bool Given() const noexcept { return view_.obj != nullptr || view_.buf != nullptr; }
  std::string Bytes() const {
    return view_.buf ? std::string(static_cast<const char*>(view_.buf), static_cast<size_t>(view_.len)) : std::string();
  }

 private:
  Py_buffer view_{};
};

// Text arguments ("s", "z") point into the str object; copy them at once.
inline std::string TextArg(const char* utf8) { return utf8 ? std::string(utf8) : std::string(); }

}  // namespace rz::py
