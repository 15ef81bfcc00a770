// The NDR cursor: bounds, header checks, strings, SIDs, pointers, alignment, and counts that would
// wrap a size or ask for more than the data holds.
#include "djoin/ndr_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/exceptions.h"

namespace rz::djoin {
namespace {

// Each int is narrowed to uint8_t by the vector's range constructor.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) { return {values.begin(), values.end()}; }

// Writes the value low byte first, so 0x20000 becomes 00 00 02 00.
void AppendLong(std::vector<uint8_t>& data, uint32_t value) {
  for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Builds the 16-byte custom header. The tests below show that byte 1 must be 0x10, the object
// length must equal the buffer size less 16, and the filler must be zero.
std::vector<uint8_t> Header(uint32_t objectLength, uint32_t filler = 0) {
  std::vector<uint8_t> data = Bytes({0x01, 0x10, 0x08, 0x00, 0xCC, 0xCC, 0xCC, 0xCC});
  AppendLong(data, objectLength);
  AppendLong(data, filler);
  return data;
}

// Gives each read a fresh reader and arena over the data, and returns the EPelkException message,
// or "" when the read succeeds.
std::string FailureOf(const std::vector<uint8_t>& data, void (*read)(NdrReader&)) {
  MemoryContext memory;
  NdrReader reader(data, memory);
  try {
    read(reader);
  } catch (const EPelkException& failure) {
    return failure.Message();
  }
  return "";
}

TEST(NdrReader, ReadsUpToTheLastByteAndNoFurther) {
  std::vector<uint8_t> data(8);
  MemoryContext memory;
  NdrReader reader(data, memory);
  // Read(4) only moves the cursor, so UnpackLong reads the last four bytes and nothing remains.
  reader.Read(4);
  EXPECT_EQ(reader.UnpackLong(), 0u);
  EXPECT_EQ(reader.Remaining(), 0u);
  EXPECT_THROW(reader.Read(1), EPelkException);
  EXPECT_EQ(FailureOf(data, [](NdrReader& r) { r.Read(9); }), "NDR context out of bounds");
}

TEST(NdrReader, HeaderChecks) {
  auto withBody = [](std::vector<uint8_t> header) {
    header.resize(header.size() + 4);  // 20 bytes: an object length of 4 fills the buffer
    return header;
  };
  std::vector<uint8_t> littleEndianMarkMissing = withBody(Header(0));
  littleEndianMarkMissing[1] = 0x00;
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    std::string failure;
  } cases[] = {
      {"object length of the whole buffer less the header", withBody(Header(4)), ""},
      {"one byte more", withBody(Header(5)), "Invalid Custom NDR Header at 0x0"},
      {"filler not zero", withBody(Header(0, 1)), "Invalid Custom NDR Header at 0x0"},
      {"big-endian mark", littleEndianMarkMissing, "Invalid Custom NDR Header at 0x0"},
      {"shorter than a header", Bytes({0x01, 0x10, 0x08, 0x00}), "NDR context out of bounds"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FailureOf(c.data, [](NdrReader& r) { r.UnpackHeader(); }), c.failure) << c.name;
  // The offset in the message is the header's own, in upper-case hexadecimal.
  std::vector<uint8_t> data(24);
  // The bad header starts after 24 bytes that are skipped, so the message must report 0x18.
  std::vector<uint8_t> bad = Header(0, 7);
  data.insert(data.end(), bad.begin(), bad.end());
  EXPECT_EQ(FailureOf(data,
                      [](NdrReader& r) {
                        r.Read(24);
                        r.UnpackHeader();
                      }),
            "Invalid Custom NDR Header at 0x18");
}

// A string is three longs, a maximum count, an offset and an actual count, followed by its units.
TEST(NdrReader, StringsKeepTheirNulAndPadding) {
  std::vector<uint8_t> data;
  AppendLong(data, 0);
  AppendLong(data, 0);
  AppendLong(data, 0);  // actual count 0
  AppendLong(data, 3);
  AppendLong(data, 0);
  AppendLong(data, 3);  // actual count 3: four units are read
  for (uint8_t byte : Bytes({'a', 0, 'b', 0, 0, 0, 0, 0})) data.push_back(byte);
  AppendLong(data, 0xABCD);
  MemoryContext memory;
  NdrReader reader(data, memory);
  EXPECT_TRUE(reader.UnpackString().units.empty());
  EXPECT_EQ(reader.Position(), 12u);
  EXPECT_EQ(reader.UnpackString().Bytes(), std::string_view("a\0b\0\0\0\0\0", 8));
  // 12 bytes for the empty string, plus 12 bytes of counts and 8 bytes of units, is 32; the next
  // long is read at that point.
  EXPECT_EQ(reader.Position(), 32u);
  EXPECT_EQ(reader.UnpackLong(), 0xABCDu);
}

// The leading long is the sub-authority count. A count of zero still reads the fixed eight bytes:
// the revision, the count byte and the six-byte authority.
TEST(NdrReader, SidOfCountZeroIsItsEightBytes) {
  std::vector<uint8_t> data;
  AppendLong(data, 0);
  for (uint8_t byte : Bytes({1, 0, 0, 0, 0, 0, 0, 5})) data.push_back(byte);
  MemoryContext memory;
  NdrReader reader(data, memory);
  NdrBytes sid = reader.UnpackSid();
  EXPECT_EQ(sid.size(), 8u);
  EXPECT_EQ(sid[7], 5);
  EXPECT_NE(sid.data(), data.data() + 4);  // a copy in the arena
}

// Counts near 2^31 or 2^32 must fail as out of bounds, not wrap a size to a small read or
// allocate gigabytes before the first element is read.
TEST(NdrReader, HugeCountsFailBeforeAnyAllocation) {
  // The 64 zero bytes after the counts make any failure come from the size arithmetic, not from
  // data running out.
  auto withCounts = [](std::initializer_list<uint32_t> counts) {
    std::vector<uint8_t> data;
    for (uint32_t count : counts) AppendLong(data, count);
    data.resize(data.size() + 64);
    return data;
  };
  // With two-byte units, a count of 0x80000000 would wrap a 32-bit byte size to 0.
  EXPECT_EQ(FailureOf(withCounts({0, 0, 0x80000000u}), [](NdrReader& r) { r.UnpackString(); }),
            "NDR context out of bounds");
  EXPECT_EQ(FailureOf(withCounts({0, 0, 0xFFFFFFFFu}), [](NdrReader& r) { r.UnpackString(); }),
            "NDR context out of bounds");
  EXPECT_EQ(FailureOf(withCounts({0xFFFFFFFEu}), [](NdrReader& r) { r.UnpackSid(); }), "NDR context out of bounds");
  // With four bytes per sub-authority, 0x40000000 × 4 = 2^32, which would also wrap to 0.
  EXPECT_EQ(FailureOf(withCounts({0x40000000u}), [](NdrReader& r) { r.UnpackSid(); }), "NDR context out of bounds");
  EXPECT_EQ(FailureOf(withCounts({0xFFFFFFFFu}), [](NdrReader& r) { r.UnpackArrayCount(1); }),
            "NDR context out of bounds");
  // After the count, 64 bytes remain: 17 × 4 = 68 does not fit, while 16 × 4 = 64 on the next line
  // fits exactly.
  EXPECT_EQ(FailureOf(withCounts({17}), [](NdrReader& r) { r.UnpackArrayCount(4); }), "NDR context out of bounds");
  EXPECT_EQ(FailureOf(withCounts({16}), [](NdrReader& r) { r.UnpackArrayCount(4); }), "");
}

TEST(NdrReader, IntegersAfterAnOddByteArrayAreReadAligned) {
  std::vector<uint8_t> data = Bytes({'x', 'y', 'z', 0});
  AppendLong(data, 77);
  MemoryContext memory;
  NdrReader reader(data, memory);
  EXPECT_EQ(reader.UnpackBytes(3).size(), 3u);
  // The long after the three bytes is read at offset 4, past one byte of padding.
  EXPECT_EQ(reader.UnpackLong(), 77u);
  // Six bytes leave the padding byte and only two bytes of the integer, so the aligned read must
  // fail.
  data.resize(6);  // the padding is there but the integer is not
  EXPECT_EQ(FailureOf(data,
                      [](NdrReader& r) {
                        r.UnpackBytes(3);
                        r.UnpackLong();
                      }),
            "NDR context out of bounds");
}

// A minimal pointee that reads its long only when the flags include kNdrFixed.
struct Leaf {
  uint32_t value = 0;
  [[maybe_unused]] static constexpr uint64_t kFixedSize = 4;  // an element's interface; only arrays ask
  void Unpack(NdrReader& reader, int flags) {
    if (flags & kNdrFixed) value = reader.UnpackLong();
  }
};

TEST(NdrReader, NullPointerHasNoPointee) {
  std::vector<uint8_t> data;
  AppendLong(data, 0);
  AppendLong(data, 0x20000);
  AppendLong(data, 42);
  MemoryContext memory;
  NdrReader reader(data, memory);
  NdrPointer<Leaf> null, present;
  // A referent id of 0 gives no pointee and uses only its four bytes; the non-zero id 0x20000 is
  // followed by the pointee's 42, read under kNdrBoth.
  null.Unpack(reader, kNdrBoth);
  EXPECT_EQ(null.value, nullptr);
  EXPECT_EQ(reader.Position(), 4u);
  present.Unpack(reader, kNdrBoth);
  ASSERT_NE(present.value, nullptr);
  EXPECT_EQ(present.value->value, 42u);
}

TEST(MemoryContext, SizesThatOverflowRaiseInsteadOfWrapping) {
  MemoryContext memory;
  // UINT64_MAX / 2 × 4 does not fit in 64 bits, so the allocation throws rather than returning a
  // wrapped small block.
  EXPECT_THROW(memory.Alloc(UINT64_MAX / 2, 4), EPelkException);
  auto zeroed = static_cast<const uint8_t*>(memory.AllocZeroed(3, 5));
  // Three elements of five bytes each give 15 bytes, all zero.
  EXPECT_EQ(std::count(zeroed, zeroed + 15, 0), 15);
  // A zero-length request still returns a non-null pointer.
  EXPECT_NE(memory.Alloc(0, 8), nullptr);
}

}  // namespace
}  // namespace rz::djoin
