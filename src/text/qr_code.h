// Our own QR Code encoder (ISO/IEC 18004): one segment in numeric, alphanumeric or byte mode,
// error-correction level M, the smallest version 1-40 that holds the data, mask pattern 0.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/exceptions.h"

namespace rz::text {

class EQrCodeError : public EPelkException {
 public:
  using EPelkException::EPelkException;
};

class QrCode {
 public:
  // Throws EQrCodeError when the text does not fit in version 40.
  explicit QrCode(std::string_view text);

  int Version() const { return version_; }
  // Modules per side: 17 + 4 × version.
  int Size() const { return size_; }
  // x is the column, y the row, both from 0; outside the symbol is light.
  bool Dark(int x, int y) const {
    return x >= 0 && y >= 0 && x < size_ && y < size_ && modules_[static_cast<size_t>(y * size_ + x)] != 0;
  }

 private:
  void SetFunction(int x, int y, bool dark);
  void DrawFunctionPatterns();
  void DrawFinder(int cx, int cy);
  void DrawAlignment(int cx, int cy);
  void DrawFormatBits();
  void DrawVersionBits();
  void DrawCodewords(const std::vector<uint8_t>& codewords);
  void ApplyMaskZero();

  int version_ = 1;
  int size_ = 21;
  std::vector<uint8_t> modules_;
  std::vector<uint8_t> isFunction_;
};

}  // namespace rz::text
