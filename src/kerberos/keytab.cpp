// Reads keytab entries with every length checked against the entry that holds it.
#include "kerberos/keytab.h"

#include <bit>
#include <climits>
#include <cstdint>

#include "common/byte_order.h"
#include "common/files.h"

namespace rz::kerberos {
namespace {

// A cursor over one part of the file; a read past its end means the data is no keytab.
class Reader {
 public:
  Reader(std::string_view data, bool bigEndian) : data_(data), bigEndian_(bigEndian) {}
  size_t Left() const { return data_.size() - at_; }
  std::string_view Bytes(size_t count) {
    if (count > Left()) throw EKeytabFormat("truncated keytab entry");
    std::string_view bytes = data_.substr(at_, count);
    at_ += count;
    return bytes;
  }
  // The byte order is the file's: the first format wrote the host's, the second network order.
  template <class T>
  T Number() {
    std::string_view bytes = Bytes(sizeof(T));
    return bigEndian_ ? *BigEndianAt<T>(bytes, 0) : *LittleEndianAt<T>(bytes, 0);
  }
  uint16_t U16() { return Number<uint16_t>(); }
  uint32_t U32() { return Number<uint32_t>(); }
  std::string_view Counted() { return Bytes(U16()); }

 private:
  std::string_view data_;
  size_t at_ = 0;
  bool bigEndian_;
};

KeytabEntry ParseEntry(std::string_view record, bool bigEndian, bool version1) {
  Reader reader(record, bigEndian);
  KeytabEntry entry;
  uint16_t components = reader.U16();
  if (version1) {
    // The first format counts the realm among the components.
    if (components == 0) throw EKeytabFormat("keytab entry without a realm");
    --components;
  }
  std::string realm(reader.Counted());
  for (uint16_t i = 0; i < components; ++i) {
    if (i) entry.principal += '/';
    entry.principal += reader.Counted();
  }
  entry.principal += '@' + realm;
  if (!version1) entry.nameType = static_cast<int32_t>(reader.U32());
  entry.timestamp = reader.U32();
  entry.keyVersion = reader.Number<uint8_t>();
  entry.encType = static_cast<int16_t>(reader.U16());
  entry.key = SecretText(reader.Counted());
  if (reader.Left() >= 4)
    if (uint32_t wide = reader.U32()) entry.keyVersion = wide;
  return entry;
}

}  // namespace

std::vector<KeytabEntry> ParseKeytab(std::string_view data) {
  if (data.size() < 2 || static_cast<uint8_t>(data[0]) != 5 || (data[1] != 1 && data[1] != 2))
    throw EKeytabFormat("not a keytab");
  bool version1 = data[1] == 1;
  // The first format was written in the byte order of the machine that wrote it; ours is the
  // only one we can know.
  bool bigEndian = !version1 || std::endian::native == std::endian::big;
  Reader reader(data.substr(2), bigEndian);
  std::vector<KeytabEntry> entries;
  while (reader.Left() >= 4) {
    int32_t size = static_cast<int32_t>(reader.U32());
    if (size == 0) break;  // the end of the written entries
    if (size < 0) {
      if (size == INT32_MIN) throw EKeytabFormat("bad hole in keytab");
      reader.Bytes(static_cast<size_t>(-size));  // a deleted entry
      continue;
    }
    entries.push_back(ParseEntry(reader.Bytes(static_cast<size_t>(size)), bigEndian, version1));
  }
  return entries;
}

std::vector<KeytabEntry> ReadKeytabFile(const std::string& fileName) {
  SecretText content(FileToString(fileName, kMaxKeytabBytes));
  return ParseKeytab(content.str());
}

}  // namespace rz::kerberos
