// Reads the end record and the central directory of a zip archive (zip64 included) with every
// offset and length checked against the archive's size, and checks the entries' byte ranges.
#include "common/zip/zip_layout.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "common/exceptions.h"
#include "common/zip/zip_extract.h"

namespace rz {
namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kEndSize = 22;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
constexpr size_t kMaxComment = 0xFFFF;

// Fields of a record that has been read whole before its fields are.
template <class T>
T Field(const char* p) {
  return *LittleEndianAt<T>({p, sizeof(T)}, 0);
}
uint16_t U16(const char* p) { return Field<uint16_t>(p); }
uint32_t U32(const char* p) { return Field<uint32_t>(p); }
uint64_t U64(const char* p) { return Field<uint64_t>(p); }

[[noreturn]] void Damaged(const char* what) { throw EPelkException(std::string("Damaged zip archive: ") + what); }

struct Directory {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t entries = 0;
};

struct Span {
  uint64_t begin;
  uint64_t end;
  size_t entry;  // index in archive order; kDirectorySpan for the central directory
};
constexpr size_t kDirectorySpan = SIZE_MAX;

std::string ReadExactly(const ZipByteReader& read, uint64_t archiveSize, uint64_t offset, size_t length,
                        const char* what) {
  // Bounds are checked without ever computing offset + length, so a huge offset from a damaged
  // field cannot wrap around. For example, offset 90 and length 20 in a 100-byte archive give 20 >
  // 10, and the archive is refused.
  if (offset > archiveSize || length > archiveSize - offset) Damaged(what);
  std::string bytes(length, '\0');
  if (!read(offset, length, bytes.data())) Damaged(what);
  return bytes;
}

Directory FindDirectory(uint64_t archiveSize, const ZipByteReader& read) {
  if (archiveSize < kEndSize) Damaged("no end of central directory");
  // The end record's comment length is a 16-bit field, so the record starts at most kEndSize +
  // kMaxComment bytes before the end. A 100-byte archive is read whole; a large one only over that
  // tail.
  size_t tailSize = static_cast<size_t>(std::min<uint64_t>(archiveSize, kEndSize + kMaxComment));
  uint64_t tailStart = archiveSize - tailSize;
  std::string tail = ReadExactly(read, archiveSize, tailStart, tailSize, "no end of central directory");
  // The last end record whose comment reaches the end of the file; failing that, the last one.
  size_t found = std::string::npos;
  // The scan runs backwards from the last place where a whole 22-byte record fits. The first hit
  // is the latest signature, kept as a fallback.
  for (size_t pos = tailSize - kEndSize + 1; pos-- > 0;) {
    if (U32(&tail[pos]) != kEndSignature) continue;
    if (found == std::string::npos) found = pos;
    // A signature that sits inside a comment has a comment that does not reach the end, so the
    // scan goes on. For example, with tailSize 1000 and a record at 900 whose comment length is
    // 78, 900 + 22 + 78 = 1000 accepts it.
    if (pos + kEndSize + U16(&tail[pos + 20]) == tailSize) {
      found = pos;
      break;
    }
  }
  if (found == std::string::npos) Damaged("no end of central directory");
  const char* end = &tail[found];
  // End-record offsets 16, 12 and 10 hold the directory's offset, its size and its total entry
  // count.
  Directory directory{U32(end + 16), U32(end + 12), U16(end + 10)};
  uint64_t endOffset = tailStart + found;
  // A saturated value means the real ones are in the zip64 end record, reached through the locator
  // just before the end record. Without a locator, the 32-bit values stand and face the checks
  // below.
  if (directory.entries == 0xFFFF || directory.size == 0xFFFFFFFF || directory.offset == 0xFFFFFFFF) {
    if (endOffset >= kZip64LocatorSize) {
      std::string locator =
          ReadExactly(read, archiveSize, endOffset - kZip64LocatorSize, kZip64LocatorSize, "bad zip64 locator");
      if (U32(locator.data()) == kZip64LocatorSignature) {
        std::string end64 = ReadExactly(read, archiveSize, U64(&locator[8]), kZip64EndSize, "bad zip64 end record");
        if (U32(end64.data()) != kZip64EndSignature) Damaged("bad zip64 end record");
        // Zip64 end-record offsets 48, 40 and 32 hold the directory's offset, size and entry
        // count, all 64-bit.
        directory = {U64(&end64[48]), U64(&end64[40]), U64(&end64[32])};
      }
    }
  }
  if (directory.offset > archiveSize || directory.size > archiveSize - directory.offset)
    Damaged("central directory out of the archive");
  // Each central record takes at least kCentralSize bytes, so a 460-byte directory holds at most
  // 10 entries. This also bounds the reserve calls in CheckZipEntriesDisjoint.
  if (directory.entries > directory.size / kCentralSize) Damaged("too many entries for the central directory");
  return directory;
}

// Reads the central directory through a window, so that a large one is never held whole.
class DirectoryCursor {
 public:
  // offset + size cannot overflow, because FindDirectory already checked that it lies within
  // archiveSize.
  DirectoryCursor(const ZipByteReader& read, uint64_t archiveSize, const Directory& directory)
      : read_(read), archiveSize_(archiveSize), position_(directory.offset), end_(directory.offset + directory.size) {}

  // The next `length` bytes of the directory, valid until the next call.
  const char* Next(size_t length) {
    // position_ only moves by lengths checked here, so end_ - position_ never underflows.
    if (length > end_ - position_) Damaged("central directory truncated");
    // The window is re-read when the request leaves it. The first call always reads, since window_
    // starts empty. The window is at least kWindow bytes but stops at the directory's end, and a
    // request longer than kWindow gets a window of its own length.
    if (position_ < windowStart_ || position_ + length > windowStart_ + window_.size()) {
      size_t size = static_cast<size_t>(std::min<uint64_t>(end_ - position_, std::max<size_t>(kWindow, length)));
      window_ = ReadExactly(read_, archiveSize_, position_, size, "central directory unreadable");
      windowStart_ = position_;
    }
    // The pointer lives in window_, which the next call may replace; that is why callers copy what
    // they must keep.
    const char* bytes = window_.data() + (position_ - windowStart_);
    position_ += length;
    return bytes;
  }

 private:
  static constexpr size_t kWindow = size_t{1} << 20;
  const ZipByteReader& read_;
  uint64_t archiveSize_;
  uint64_t position_;
  uint64_t end_;
  uint64_t windowStart_ = 0;
  std::string window_;
};

// The sizes and offset of a central record, the zip64 extra field read where they are saturated.
struct EntryPlace {
  uint64_t compressedSize;
  uint64_t localOffset;
};

// Central-record offsets 20, 24 and 42 hold the compressed size, the uncompressed size and the
// local header offset.
EntryPlace PlaceOf(const char* record, const char* extra, size_t extraLength, const std::string& name) {
  uint64_t uncompressed = U32(record + 24);
  EntryPlace place{U32(record + 20), U32(record + 42)};
  bool wantUncompressed = uncompressed == 0xFFFFFFFF;
  bool wantCompressed = place.compressedSize == 0xFFFFFFFF;
  bool wantOffset = place.localOffset == 0xFFFFFFFF;
  if (!wantUncompressed && !wantCompressed && !wantOffset) return place;
  // Extra blocks are walked as a 2-byte id, a 2-byte length and then the data. A block whose
  // length runs past the extra field ends the walk.
  for (size_t at = 0; at + 4 <= extraLength;) {
    uint16_t id = U16(extra + at), length = U16(extra + at + 2);
    if (length > extraLength - at - 4) break;
    if (id == 0x0001) {
      const char* field = extra + at + 4;
      // The zip64 block holds only the saturated values, always in the order uncompressed,
      // compressed, offset. If only the offset is saturated, 8 bytes are needed and the offset is
      // the first of them.
      size_t need = 8 * (wantUncompressed + wantCompressed + wantOffset);
      if (length < need) break;
      if (wantUncompressed) field += 8;
      if (wantCompressed) place.compressedSize = U64(field), field += 8;
      if (wantOffset) place.localOffset = U64(field);
      return place;
    }
    at += 4 + size_t{length};
  }
  // Reached when no zip64 block carries every saturated value; the entry is refused.
  throw EZipEntryError(name, "zip64 sizes missing");
}

}  // namespace

size_t CheckZipEntriesDisjoint(uint64_t archiveSize, const ZipByteReader& read) {
  Directory directory = FindDirectory(archiveSize, read);
  DirectoryCursor cursor(read, archiveSize, directory);
  std::vector<std::string> names;
  std::vector<Span> spans;
  names.reserve(static_cast<size_t>(directory.entries));
  spans.reserve(static_cast<size_t>(directory.entries) + 1);
  // The directory is a span of its own, so an entry that reaches into it is caught by the same
  // overlap sweep.
  spans.push_back({directory.offset, directory.offset + directory.size, kDirectorySpan});
  for (uint64_t i = 0; i < directory.entries; ++i) {
    const char* record = cursor.Next(kCentralSize);
    if (U32(record) != kCentralSignature) Damaged("bad central directory record");
    size_t nameLength = U16(record + 28), extraLength = U16(record + 30), commentLength = U16(record + 32);
    // The record is copied because the next cursor.Next may replace the window and leave `record`
    // dangling.
    std::string fixed(record, kCentralSize);
    const char* variable = cursor.Next(nameLength + extraLength + commentLength);
    std::string name(variable, nameLength);
    EntryPlace place = PlaceOf(fixed.data(), variable + nameLength, extraLength, name);

    // A local header outside the archive is reported against this entry's name rather than as a
    // damaged archive.
    std::string local = [&] {
      try {
        return ReadExactly(read, archiveSize, place.localOffset, kLocalSize, "local header out of the archive");
      } catch (const EPelkException& failure) {
        throw EZipEntryError(name, failure.Message());
      }
    }();
    if (U32(local.data()) != kLocalSignature) throw EZipEntryError(name, "no local header where the directory says");
    // Local-header offsets 26 and 28 give its own name and extra lengths, which may differ from
    // the central ones, so the data start is taken from the local header.
    uint64_t headerEnd = place.localOffset + kLocalSize + U16(&local[26]) + U16(&local[28]);
    if (headerEnd > archiveSize || place.compressedSize > archiveSize - headerEnd)
      throw EZipEntryError(name, "entry data out of the archive");
    // The span covers the local header and the compressed data, so two entries sharing one header
    // are refused as well.
    spans.push_back({place.localOffset, headerEnd + place.compressedSize, names.size()});
    names.push_back(std::move(name));
  }

  // Spans that start at the same offset keep archive order. The directory's SIZE_MAX index puts it
  // after any entry starting where it does.
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin != b.begin ? a.begin < b.begin : a.entry < b.entry; });
  // Each span must start at or after the furthest end of all the spans that start before it.
  size_t furthest = 0;
  // Any overlap throws, so the spans accepted so far are sorted and disjoint, and spans[furthest]
  // has the largest end. For example, with [0,50), [50,80) and then [70,…), 70 < 80, and the later
  // span is refused.
  for (size_t i = 1; i < spans.size(); ++i) {
    const Span& before = spans[furthest];
    const Span& span = spans[i];
    if (span.begin >= before.end) {
      furthest = i;
      continue;
    }
    bool directory = before.entry == kDirectorySpan || span.entry == kDirectorySpan;
    // Name an entry; when both are entries, the later one in the archive.
    size_t named = span.entry == kDirectorySpan ? before.entry
                   : before.entry == kDirectorySpan ? span.entry
                                                    : std::max(span.entry, before.entry);
    // The message names one entry and says what it overlaps: the other entry's name, or the
    // central directory.
    std::string other = directory ? std::string("the central directory")
                                  : names[named == span.entry ? before.entry : span.entry];
    throw EZipEntryError(names[named], "entry data overlaps " + other);
  }
  return names.size();
}

}  // namespace rz
