// The QR Code encoder: data bits, Reed-Solomon blocks, function patterns, placement and mask 0.
#include "text/qr_code.h"

#include <algorithm>
#include <array>
#include <string>

#include "common/text/ascii.h"

namespace rz::text {
namespace {

// Level M, by version (index 0 unused).
constexpr std::array<int, 41> kEccPerBlock = {-1, 10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24,
                                              24, 28, 28, 26, 26, 26, 26, 28, 28, 28, 28, 28, 28, 28, 28,
                                              28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28};
// Blocks per version at level M; with kEccPerBlock it gives all the error-correction codewords,
// e.g. version 8 has 4 blocks of 22, 88 codewords.
constexpr std::array<int, 41> kBlocks = {-1, 1,  1,  1,  2,  2,  4,  4,  4,  5,  5,  5,  8,  9,
                                         9,  10, 10, 11, 13, 14, 16, 17, 17, 18, 20, 21, 23, 25,
                                         26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49};
// A character's index here is its value in alphanumeric mode: '0' to '9' are 0 to 9, 'A' is 10,
// the space 36.
constexpr std::string_view kAlphanumeric = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";

enum class Mode { Numeric, Alphanumeric, Byte };

// Picks the most compact mode that holds every character; an empty text passes the first test and
// is numeric.
Mode ModeOf(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), IsAsciiDigit)) return Mode::Numeric;
  if (std::all_of(text.begin(), text.end(), [](char c) { return kAlphanumeric.find(c) != std::string_view::npos; }))
    return Mode::Alphanumeric;
  return Mode::Byte;
}

// The 4-bit mode indicators 0001, 0010 and 0100.
int ModeIndicator(Mode mode) { return mode == Mode::Numeric ? 1 : mode == Mode::Alphanumeric ? 2 : 4; }

int CountBits(Mode mode, int version) {
  // Rows follow the order of Mode, columns the version ranges 1-9, 10-26 and 27-40: byte mode at
  // version 10 takes 16 bits.
  static constexpr int kBits[3][3] = {{10, 12, 14}, {9, 11, 13}, {8, 16, 16}};
  return kBits[static_cast<int>(mode)][version <= 9 ? 0 : version <= 26 ? 1 : 2];
}

// Bits of the data after mode and count.
size_t PayloadBits(Mode mode, size_t length) {
  switch (mode) {
    // Each three digits take 10 bits, a last one or two 4 or 7: eight digits take 2 × 10 + 7 = 27.
    case Mode::Numeric: return length / 3 * 10 + (length % 3 == 0 ? 0 : length % 3 == 1 ? 4 : 7);
    // Each pair takes 11 bits, a last single character 6: five characters take 2 × 11 + 6 = 28.
    case Mode::Alphanumeric: return length / 2 * 11 + (length % 2) * 6;
    default: return length * 8;
  }
}

// Modules left for data and error correction once the function patterns are taken: version 1 gives
// 144 + 64 = 208, that is 26 codewords.
int RawDataModules(int version) {
  int result = (16 * version + 128) * version + 64;
  if (version >= 2) {
    // Alignment patterns per side; the subtraction removes their modules and their overlap with
    // the timing lines (25 at version 2, 384 − 25 = 359), and from version 7 the 36 version
    // modules.
    int alignments = version / 7 + 2;
    result -= (25 * alignments - 10) * alignments - 55;
    if (version >= 7) result -= 36;
  }
  return result;
}

// Version 1: 208 / 8 − 10 × 1 = 16 data codewords.
int DataCodewords(int version) { return RawDataModules(version) / 8 - kEccPerBlock[version] * kBlocks[version]; }

class BitBuffer {
 public:
  void Append(uint32_t value, int bits) {
    // Most significant bit first, one vector entry per bit.
    for (int i = bits - 1; i >= 0; --i) bits_.push_back(static_cast<uint8_t>((value >> i) & 1));
  }
  size_t Size() const { return bits_.size(); }
  // A trailing partial byte is dropped; the constructor pads to a whole byte before calling this.
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> bytes(bits_.size() / 8);
    for (size_t i = 0; i < bits_.size(); ++i) bytes[i / 8] |= static_cast<uint8_t>(bits_[i] << (7 - i % 8));
    return bytes;
  }

 private:
  std::vector<uint8_t> bits_;
};

void AppendPayload(BitBuffer& buffer, Mode mode, std::string_view text) {
  if (mode == Mode::Numeric) {
    for (size_t i = 0; i < text.size(); i += 3) {
      size_t count = std::min<size_t>(3, text.size() - i);
      uint32_t value = 0;
      for (size_t j = 0; j < count; ++j) value = value * 10 + static_cast<uint32_t>(text[i + j] - '0');
      // 3, 2 or 1 digits go in 10, 7 or 4 bits, the same counts as PayloadBits.
      buffer.Append(value, static_cast<int>(count * 3 + 1));
    }
  } else if (mode == Mode::Alphanumeric) {
    for (size_t i = 0; i < text.size(); i += 2) {
      uint32_t value = static_cast<uint32_t>(kAlphanumeric.find(text[i]));
      if (i + 1 < text.size()) {
        // A pair is first × 45 + second: "AC" is 10 × 45 + 12 = 462.
        buffer.Append(value * 45 + static_cast<uint32_t>(kAlphanumeric.find(text[i + 1])), 11);
      } else {
        buffer.Append(value, 6);
      }
    }
  } else {
    for (char c : text) buffer.Append(static_cast<unsigned char>(c), 8);
  }
}

// GF(2^8) with the polynomial x^8 + x^4 + x^3 + x^2 + 1.
uint8_t Multiply(uint8_t x, uint8_t y) {
  int z = 0;
  // Multiplies bit by bit from y's top bit: each step doubles z and, when it passes 8 bits,
  // reduces it by 0x11D.
  for (int i = 7; i >= 0; --i) {
    z = (z << 1) ^ ((z >> 7) * 0x11D);
    z ^= ((y >> i) & 1) * x;
  }
  return static_cast<uint8_t>(z);
}

// The product of (x − 2^i) for i below degree, highest coefficient first, with its leading 1 left
// out; it starts as the constant 1.
std::vector<uint8_t> RsDivisor(int degree) {
  std::vector<uint8_t> result(static_cast<size_t>(degree));
  result.back() = 1;
  uint8_t root = 1;
  for (int i = 0; i < degree; ++i) {
    for (size_t j = 0; j < result.size(); ++j) {
      result[j] = Multiply(result[j], root);
      if (j + 1 < result.size()) result[j] ^= result[j + 1];
    }
    root = Multiply(root, 0x02);
  }
  return result;
}

std::vector<uint8_t> RsRemainder(const uint8_t* data, size_t length, const std::vector<uint8_t>& divisor) {
  std::vector<uint8_t> result(divisor.size());
  // Long division as a shift register: each data byte shifts the remainder one place and subtracts
  // the divisor times the byte leaving the front.
  for (size_t i = 0; i < length; ++i) {
    uint8_t factor = data[i] ^ result.front();
    result.erase(result.begin());
    result.push_back(0);
    for (size_t j = 0; j < result.size(); ++j) result[j] ^= Multiply(divisor[j], factor);
  }
  return result;
}

// The data split into blocks, each followed by its error correction, interleaved.
std::vector<uint8_t> WithErrorCorrection(const std::vector<uint8_t>& data, int version) {
  int blocks = kBlocks[version], ecc = kEccPerBlock[version];
  int rawCodewords = RawDataModules(version) / 8;
  // Short blocks have one data codeword fewer than the rest. Version 8: 242 codewords in 4 blocks
  // gives 2 short blocks of 60, i.e. 38 data, and 2 of 39 data.
  int shortBlocks = blocks - rawCodewords % blocks;
  int shortLength = rawCodewords / blocks;
  std::vector<uint8_t> divisor = RsDivisor(ecc);
  std::vector<std::vector<uint8_t>> parts;
  size_t offset = 0;
  for (int i = 0; i < blocks; ++i) {
    size_t dataLength = static_cast<size_t>(shortLength - ecc + (i < shortBlocks ? 0 : 1));
    std::vector<uint8_t> block(data.begin() + static_cast<ptrdiff_t>(offset),
                               data.begin() + static_cast<ptrdiff_t>(offset + dataLength));
    offset += dataLength;
    std::vector<uint8_t> remainder = RsRemainder(block.data(), block.size(), divisor);
    // The place holder puts every block's error correction at the same index, so one column index
    // serves all blocks.
    if (i < shortBlocks) block.push_back(0);  // a place holder, skipped while interleaving
    block.insert(block.end(), remainder.begin(), remainder.end());
    parts.push_back(std::move(block));
  }
  std::vector<uint8_t> result;
  result.reserve(static_cast<size_t>(rawCodewords));
  for (size_t i = 0; i < parts[0].size(); ++i) {
    for (size_t j = 0; j < parts.size(); ++j) {
      // Index shortLength − ecc is the place holder in a short block and real data in a long one.
      if (i != static_cast<size_t>(shortLength - ecc) || j >= static_cast<size_t>(shortBlocks)) result.push_back(parts[j][i]);
    }
  }
  return result;
}

std::vector<int> AlignmentPositions(int version) {
  if (version == 1) return {};
  int count = version / 7 + 2;
  // Version 7: count 3, step 70 / 8 × 2 = 16, positions from 38 down give 6, 22, 38.
  int step = (version * 8 + count * 3 + 5) / (count * 4 - 4) * 2;
  std::vector<int> result;
  for (int i = 0, position = version * 4 + 10; i < count - 1; ++i, position -= step) result.insert(result.begin(), position);
  result.insert(result.begin(), 6);
  return result;
}

}  // namespace

QrCode::QrCode(std::string_view text) {
  Mode mode = ModeOf(text);
  size_t payload = PayloadBits(mode, text.size());
  size_t usedBits = 0;
  // The smallest version whose count field can hold the length and whose data codewords hold every
  // bit.
  for (version_ = 1;; ++version_) {
    if (version_ > 40) throw EQrCodeError("Data too long for a QR Code");
    int countBits = CountBits(mode, version_);
    if (text.size() < (size_t{1} << countBits)) {
      usedBits = 4 + static_cast<size_t>(countBits) + payload;
      if (usedBits <= static_cast<size_t>(DataCodewords(version_)) * 8) break;
    }
  }
  size_t capacity = static_cast<size_t>(DataCodewords(version_)) * 8;
  BitBuffer bits;
  bits.Append(static_cast<uint32_t>(ModeIndicator(mode)), 4);
  bits.Append(static_cast<uint32_t>(text.size()), CountBits(mode, version_));
  AppendPayload(bits, mode, text);
  // The terminator: up to four zero bits, fewer when less room is left.
  bits.Append(0, static_cast<int>(std::min<size_t>(4, capacity - bits.Size())));
  bits.Append(0, static_cast<int>((8 - bits.Size() % 8) % 8));
  // Pad bytes alternate 0xEC and 0x11; the XOR swaps one for the other.
  for (uint32_t pad = 0xEC; bits.Size() < capacity; pad ^= 0xEC ^ 0x11) bits.Append(pad, 8);

  size_ = version_ * 4 + 17;
  modules_.assign(static_cast<size_t>(size_ * size_), 0);
  isFunction_.assign(modules_.size(), 0);
  // Function patterns come first so that placement and masking skip them; the format bits are
  // drawn last, over the final modules, and the reservation map is then freed.
  DrawFunctionPatterns();
  DrawCodewords(WithErrorCorrection(bits.Bytes(), version_));
  ApplyMaskZero();
  DrawFormatBits();
  isFunction_.clear();
  isFunction_.shrink_to_fit();
}

// Marks the module reserved, which DrawCodewords and ApplyMaskZero test.
void QrCode::SetFunction(int x, int y, bool dark) {
  size_t index = static_cast<size_t>(y * size_ + x);
  modules_[index] = dark;
  isFunction_[index] = 1;
}

void QrCode::DrawFunctionPatterns() {
  for (int i = 0; i < size_; ++i) {
    // Timing lines, dark at even indices; the finders drawn next overwrite their ends.
    SetFunction(6, i, i % 2 == 0);
    SetFunction(i, 6, i % 2 == 0);
  }
  DrawFinder(3, 3);
  DrawFinder(size_ - 4, 3);
  DrawFinder(3, size_ - 4);
  std::vector<int> positions = AlignmentPositions(version_);
  size_t count = positions.size();
  for (size_t i = 0; i < count; ++i) {
    for (size_t j = 0; j < count; ++j) {
      // Three corner positions fall on finder patterns and are left out.
      bool onFinder = (i == 0 && j == 0) || (i == 0 && j == count - 1) || (i == count - 1 && j == 0);
      if (!onFinder) DrawAlignment(positions[i], positions[j]);
    }
  }
  DrawFormatBits();  // reserves the format areas; drawn again after masking
  DrawVersionBits();
}

void QrCode::DrawFinder(int cx, int cy) {
  for (int dy = -4; dy <= 4; ++dy) {
    for (int dx = -4; dx <= 4; ++dx) {
      int distance = std::max(std::abs(dx), std::abs(dy));
      int x = cx + dx, y = cy + dy;
      // Distance 4 is the light separator and 2 the light ring; the rest is dark, clipped at the
      // symbol's edge.
      if (x >= 0 && x < size_ && y >= 0 && y < size_) SetFunction(x, y, distance != 2 && distance != 4);
    }
  }
}

void QrCode::DrawAlignment(int cx, int cy) {
  for (int dy = -2; dy <= 2; ++dy) {
    // A dark 5 × 5 border, a light ring and a dark centre.
    for (int dx = -2; dx <= 2; ++dx) SetFunction(cx + dx, cy + dy, std::max(std::abs(dx), std::abs(dy)) != 1);
  }
}

void QrCode::DrawFormatBits() {
  // Level M has the format code 0; the mask is 0 too.
  int data = 0 << 3 | 0;
  int remainder = data;
  // BCH remainder with generator 0x537; with data 0 it stays 0, so the bits are the mask 0x5412
  // alone.
  for (int i = 0; i < 10; ++i) remainder = (remainder << 1) ^ ((remainder >> 9) * 0x537);
  int bits = (data << 10 | remainder) ^ 0x5412;
  auto bit = [bits](int i) { return ((bits >> i) & 1) != 0; };
  // One copy around the top-left finder, skipping row and column 6 of the timing lines; the second
  // is split between the top-right and bottom-left corners.
  for (int i = 0; i <= 5; ++i) SetFunction(8, i, bit(i));
  SetFunction(8, 7, bit(6));
  SetFunction(8, 8, bit(7));
  SetFunction(7, 8, bit(8));
  for (int i = 9; i < 15; ++i) SetFunction(14 - i, 8, bit(i));
  for (int i = 0; i < 8; ++i) SetFunction(size_ - 1 - i, 8, bit(i));
  for (int i = 8; i < 15; ++i) SetFunction(8, size_ - 15 + i, bit(i));
  SetFunction(8, size_ - 8, true);  // the dark module
}

void QrCode::DrawVersionBits() {
  if (version_ < 7) return;
  int remainder = version_;
  // The 12-bit BCH remainder with generator 0x1F25, behind the 6-bit version.
  for (int i = 0; i < 12; ++i) remainder = (remainder << 1) ^ ((remainder >> 11) * 0x1F25);
  long bits = static_cast<long>(version_) << 12 | remainder;
  for (int i = 0; i < 18; ++i) {
    bool dark = ((bits >> i) & 1) != 0;
    // Rows 0-5 and columns size − 11 to size − 9, and the transposed block near the bottom-left
    // corner.
    int a = size_ - 11 + i % 3, b = i / 3;
    SetFunction(a, b, dark);
    SetFunction(b, a, dark);
  }
}

void QrCode::DrawCodewords(const std::vector<uint8_t>& codewords) {
  size_t bit = 0, totalBits = codewords.size() * 8;
  // Columns in pairs from the right; the first pair runs upward and the direction alternates with
  // each pair.
  for (int right = size_ - 1; right >= 1; right -= 2) {
    if (right == 6) right = 5;  // the vertical timing column is skipped
    for (int step = 0; step < size_; ++step) {
      for (int column = 0; column < 2; ++column) {
        int x = right - column;
        bool upward = ((right + 1) & 2) == 0;
        int y = upward ? size_ - 1 - step : step;
        size_t index = static_cast<size_t>(y * size_ + x);
        // Modules past the last codeword (version 2 has 359 − 44 × 8 = 7) stay light before
        // masking.
        if (!isFunction_[index] && bit < totalBits) {
          modules_[index] = (codewords[bit >> 3] >> (7 - (bit & 7))) & 1;
          ++bit;
        }
      }
    }
  }
}

void QrCode::ApplyMaskZero() {
  for (int y = 0; y < size_; ++y) {
    for (int x = 0; x < size_; ++x) {
      size_t index = static_cast<size_t>(y * size_ + x);
      // Mask 0 inverts each data module whose x + y is even.
      if (!isFunction_[index] && (x + y) % 2 == 0) modules_[index] ^= 1;
    }
  }
}

}  // namespace rz::text
