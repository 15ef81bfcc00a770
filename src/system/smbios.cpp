// Walks the SMBIOS structure table and fills the description document.
#include "system/smbios.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <vector>

#include "common/byte_order.h"
#include "common/exceptions.h"
#include "common/files.h"
#include "common/no_destructor.h"
#include "common/text/encoding.h"
#include "common/text/text_numbers.h"
#include "common/windows_ids.h"

namespace rz::system {
namespace {

// Far above any real table (a few tens of kB), so a device file or hostile dump cannot make us
// read without end.
constexpr uint64_t kMaxTableBytes = 4 * 1024 * 1024;

// One structure of the table. Its views point into the table text that Walk read, so a Structure
// is valid only while that text lives.
struct Structure {
  uint8_t type = 0;
  uint16_t handle = 0;
  std::string_view formatted;  // header included
  std::vector<std::string_view> strings;

  // Bytes past the formatted area read as zero: older firmware writes shorter structures.
  uint8_t Byte(size_t offset) const {
    return offset < formatted.size() ? static_cast<uint8_t>(formatted[offset]) : 0;
  }
  uint16_t Word(size_t offset) const { return LittleEndianZeroFilled<uint16_t>(formatted, offset); }
  uint32_t DWord(size_t offset) const { return LittleEndianZeroFilled<uint32_t>(formatted, offset); }
  uint64_t QWord(size_t offset) const { return LittleEndianZeroFilled<uint64_t>(formatted, offset); }
  // Has separates a field that is present from one that only reads as zero; for example, in a
  // 0x18-byte structure Has(0x16, 2) is true and Has(0x18, 2) is false.
  bool Has(size_t offset, size_t size) const { return offset + size <= formatted.size(); }
  // A string field: its 1-based index into the strings that follow the formatted area.
  std::string Text(size_t offset) const {
    // Index 0 means no string, and an index past the list also gives an empty text; trailing
    // spaces are cut, so "Board   " reads "Board".
    uint8_t index = Byte(offset);
    if (index == 0 || index > strings.size()) return std::string();
    std::string text(strings[index - 1]);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  }
};

// What a table without the structure asked for reads as: zeros and no strings.
constinit NoDestructor<const Structure> noStructure;

// Lets Bios and System read every field when their structure is missing: Byte and Word give 0,
// Text gives empty, and Has is false for any field.
const Structure& NoStructure() { return *noStructure; }

struct Version {
  // 3.0 is the version used when the entry point matches neither of the two anchors.
  int major = 3, minor = 0;
  bool AtLeast(int wantMajor, int wantMinor) const {
    return major > wantMajor || (major == wantMajor && minor >= wantMinor);
  }
};

Version EntryPointVersion(std::string_view entry) {
  Version version;
  // A 64-bit entry point starts with "_SM3_" and needs 0x18 bytes, with major and minor at bytes 7
  // and 8; a 32-bit one starts with "_SM_", needs 0x1F bytes and keeps them at bytes 6 and 7. For
  // example, bytes 2 and 7 at offsets 7 and 8 give version 2.7.
  if (entry.size() >= 0x18 && entry.substr(0, 5) == "_SM3_") {
    version.major = static_cast<uint8_t>(entry[7]);
    version.minor = static_cast<uint8_t>(entry[8]);
  } else if (entry.size() >= 0x1F && entry.substr(0, 4) == "_SM_") {
    version.major = static_cast<uint8_t>(entry[6]);
    version.minor = static_cast<uint8_t>(entry[7]);
  }
  return version;
}

// Each structure is a formatted area whose length is its second byte, followed by strings ended
// with a double NUL. The walk stops at a length under 4, at a structure that runs past the table,
// or at a missing terminator, and it keeps what it has read so far.
std::vector<Structure> Walk(std::string_view table) {
  std::vector<Structure> structures;
  size_t at = 0;
  while (at + 4 <= table.size()) {
    uint8_t length = static_cast<uint8_t>(table[at + 1]);
    if (length < 4 || at + length > table.size()) break;
    Structure structure;
    structure.type = static_cast<uint8_t>(table[at]);
    structure.formatted = table.substr(at, length);
    structure.handle = structure.Word(2);
    // The string set ends with two NULs; a table cut inside it ends the walk.
    size_t cursor = at + length;
    // The first double NUL from the cursor ends the strings; when it sits right at the cursor the
    // structure has no strings.
    size_t end = table.find(std::string_view("\0\0", 2), cursor);
    if (end == std::string_view::npos) break;
    if (end > cursor) {
      std::string_view area = table.substr(cursor, end - cursor);
      // The loop uses <= so that the last string is taken without a NUL after it. The area never
      // ends in a NUL, because that NUL would have begun an earlier double NUL; so "A\0B" gives
      // "A" and "B".
      for (size_t start = 0; start <= area.size();) {
        size_t nul = area.find('\0', start);
        if (nul == std::string_view::npos) nul = area.size();
        structure.strings.push_back(area.substr(start, nul - start));
        start = nul + 1;
      }
    }
    at = end + 2;
    // Type 127 ends the walk even when bytes follow it, and it is not kept itself.
    if (structure.type == 127) break;  // end of table
    structures.push_back(std::move(structure));
  }
  return structures;
}

// Sizes as people read them: the largest power-of-1024 unit, keeping one lower unit when it is
// not a whole number of the larger one. `shift` is the unit of `value` (0 bytes, 1 kB, 2 MB).
std::string SizeText(uint64_t value, int shift) {
  static const char* const units[] = {"bytes", "kB", "MB", "GB", "TB", "PB", "EB", "ZB"};
  uint64_t split[7];
  // The value is split into 10-bit digits, from bytes up to the seventh unit.
  for (int i = 0; i < 7; ++i) split[i] = (value >> (10 * i)) & 0x3FF;
  int i = 6;
  while (i > 0 && split[i] == 0) --i;
  uint64_t amount = split[i];
  // A nonzero next-lower digit folds the top digit into the lower unit. For example, 1536 with
  // shift 1 has digits 512 and 1, so the result is 512 + 1024 = "1536 kB"; 2048 has a zero lower
  // digit and gives "2 MB"; 0 gives "0" followed by units[shift].
  if (i > 0 && split[i - 1]) {
    --i;
    amount = split[i] + (split[i + 1] << 10);
  }
  return std::to_string(amount) + " " + units[i + shift];
}

std::string Format(const char* format, auto... values) {
  char buffer[64];
  int length = std::snprintf(buffer, sizeof buffer, format, values...);
  // When snprintf fails its negative length gives an empty string.
  return std::string(buffer, length > 0 ? static_cast<size_t>(length) : 0);
}

std::string UuidText(const Structure& system, const Version& version) {
  // The UUID is the 16 bytes at offset 8. A structure too short to hold them, or bytes that
  // IsUnsetGuid reports as unset, gives an empty text.
  if (!system.Has(8, 16)) return std::string();
  GuidBytes bytes;
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = system.Byte(8 + i);
  if (IsUnsetGuid(bytes)) return std::string();
  // Since 2.6 the first three fields are little-endian.
  return GuidToText(bytes, GuidStyle::Lower, version.AtLeast(2, 6) ? GuidFields::LittleEndian : GuidFields::BigEndian);
}

Variant Int(int64_t value) { return Variant::Int64(value); }

// A member read straight from the formatted area: a string index, a byte or a word.
struct Field {
  enum Kind { kText, kByte, kWord } kind;
  const char* name;
  size_t offset;
};

void AddFields(JsonDoc& doc, const Structure& structure, std::initializer_list<Field> fields);
Variant Text(std::string text) { return Variant::Text(std::move(text)); }
Variant Bool(bool value) { return Variant::Boolean(value); }

// Sizes of caches: bit 15 (31 in the 32-bit form) selects 64 kB granules.
std::string CacheSizeText(const Structure& cache, size_t wordOffset, size_t dwordOffset) {
  uint16_t word = cache.Word(wordOffset);
  uint64_t kilobytes;
  if (word == 0xFFFF && cache.Has(dwordOffset, 4)) {
    uint32_t dword = cache.DWord(dwordOffset);
    // For example, word 0x8010 is 16 granules of 64 kB, which is 1024 kB and prints as "1 MB". A
    // word of 0xFFFF uses the 32-bit field when the structure reaches it.
    kilobytes = (dword & 0x80000000u) ? static_cast<uint64_t>(dword & 0x7FFFFFFFu) * 64 : dword;
  } else {
    kilobytes = (word & 0x8000) ? static_cast<uint64_t>(word & 0x7FFF) * 64 : word;
  }
  return SizeText(kilobytes, 1);
}

// Members are added in list order; fields past the structure's end come out as empty text or 0,
// through Structure's zero reads.
void AddFields(JsonDoc& doc, const Structure& structure, std::initializer_list<Field> fields) {
  for (const Field& field : fields) {
    switch (field.kind) {
      case Field::kText: doc.AddMember(field.name, Text(structure.Text(field.offset))); break;
      case Field::kByte: doc.AddMember(field.name, Int(structure.Byte(field.offset))); break;
      case Field::kWord: doc.AddMember(field.name, Int(structure.Word(field.offset))); break;
    }
  }
}

JsonDoc CacheObject(const Structure& cache) {
  // In the configuration word, bits 0-2 hold the level minus one, bit 3 means socketed, bits 5-6
  // the location, bit 7 enabled and bits 8-9 the mode; for example, 0x0181 gives level 2, enabled,
  // mode 1.
  uint16_t config = cache.Word(5);
  JsonDoc doc = JsonDoc::NewObject();
  doc.AddMember("SocketDesignation", Text(cache.Text(4)));
  doc.AddMember("Level", Int((config & 7) + 1));
  doc.AddMember("Enabled", Bool(config & 0x80));
  doc.AddMember("Socketed", Bool(config & 0x08));
  doc.AddMember("Location", Int((config >> 5) & 3));
  doc.AddMember("OperationalMode", Int((config >> 8) & 3));
  // The 16-bit sizes at 9 and 7 give way to the 32-bit ones at 0x17 and 0x13 when they read
  // 0xFFFF.
  doc.AddMember("Size", Text(CacheSizeText(cache, 9, 0x17)));
  doc.AddMember("MaxSize", Text(CacheSizeText(cache, 7, 0x13)));
  doc.AddMember("Sram", Int(cache.Word(0x0D)));
  doc.AddMember("SuportedSram", Int(cache.Word(0x0B)));
  doc.AddMember("Speed", Int(cache.Byte(0x0F)));
  doc.AddMember("Ecc", Int(cache.Byte(0x10)));
  doc.AddMember("CacheType", Int(cache.Byte(0x11)));
  doc.AddMember("Associativity", Int(cache.Byte(0x12)));
  return doc;
}

class Decoder {
 public:
  // Members are initialized in declaration order, so structures_ is complete before byHandle_
  // stores pointers into it; it is never changed afterwards. When handles repeat, emplace keeps
  // the first structure.
  Decoder(const SmbiosTables& tables)
      : version_(EntryPointVersion(tables.entryPoint)), structures_(Walk(tables.table)) {
    for (const Structure& structure : structures_) byHandle_.emplace(structure.handle, &structure);
  }

  // Returns the first structure of the type in table order, or null.
  const Structure* First(uint8_t type) const {
    for (const Structure& structure : structures_)
      if (structure.type == type) return &structure;
    return nullptr;
  }

  // Bios, System, Security and PointingDevice are single objects that are present even when their
  // structure is missing. The other members are arrays, empty when the table has no structure of
  // that type.
  JsonDoc Document() const {
    JsonDoc doc = JsonDoc::NewObject();
    doc.AddMember("Bios", Variant::Document(Bios()));
    doc.AddMember("System", Variant::Document(System()));
    doc.AddMember("Security", Variant::Document(Security()));
    doc.AddMember("Board", All(2, &Decoder::Board));
    doc.AddMember("Chassis", All(3, &Decoder::Chassis));
    doc.AddMember("Processor", All(4, &Decoder::Processor));
    doc.AddMember("Memory", All(16, &Decoder::MemoryArray));
    doc.AddMember("Connector", All(8, &Decoder::Connector));
    doc.AddMember("Slot", All(9, &Decoder::Slot));
    doc.AddMember("PointingDevice", Variant::Document(PointingDevice()));
    doc.AddMember("Battery", All(22, &Decoder::Battery));
    doc.AddMember("Oem", Variant::Document(Oem()));
    return doc;
  }

  std::string BiosRelease(const Structure& bios) const {
    // A major byte of 0xFF means no release is given; a structure too short for the two bytes also
    // gives an empty text.
    if (!bios.Has(0x14, 2) || bios.Byte(0x14) == 0xFF) return std::string();
    return Format("%u.%u", bios.Byte(0x14), bios.Byte(0x15));
  }

  const Version& version() const { return version_; }

 private:
  // make is applied to each structure of the type, in table order.
  Variant All(uint8_t type, JsonDoc (Decoder::*make)(const Structure&) const) const {
    JsonDoc array = JsonDoc::NewArray();
    for (const Structure& structure : structures_)
      if (structure.type == type) array.Add(Variant::Document((this->*make)(structure)));
    return Variant::Document(std::move(array));
  }

  JsonDoc Bios() const {
    const Structure* found = First(0);
    const Structure& bios = found ? *found : NoStructure();
    JsonDoc doc = JsonDoc::NewObject();
    doc.AddMember("VendorName", Text(bios.Text(4)));
    doc.AddMember("Version", Text(bios.Text(5)));
    doc.AddMember("BuildDate", Text(bios.Text(8)));
    std::string romSize;
    if (found) {
      uint8_t code = bios.Byte(9);
      if (code != 0xFF) {
        // ROM size code n means (n+1) times 64 kB, so code 0x0F gives 1024 kB, printed as "1 MB".
        romSize = SizeText((code + 1) * 64ULL, 1);
      } else if (bios.Has(0x18, 2)) {
        uint16_t extended = bios.Word(0x18);
        // Code 0xFF passes to the extended word: bits 0-13 hold the amount and bits 14-15 the
        // unit, where 1 means GB and any other value MB; for example, 0x4010 gives "16 GB".
        romSize = SizeText(extended & 0x3FFF, (extended >> 14) == 1 ? 3 : 2);
      }
    }
    doc.AddMember("RomSize", Text(romSize));
    doc.AddMember("Release", Text(found ? BiosRelease(bios) : std::string()));
    std::string firmware;
    if (bios.Has(0x16, 2) && bios.Byte(0x16) != 0xFF) firmware = Format("%u.%u", bios.Byte(0x16), bios.Byte(0x17));
    doc.AddMember("Firmware", Text(firmware));
    // The 64-bit characteristics word is stored as a signed integer, so a set bit 63 shows as a
    // negative number.
    doc.AddMember("Characteristics", Int(static_cast<int64_t>(bios.QWord(0x0A))));
    return doc;
  }

  JsonDoc System() const {
    const Structure* found = First(1);
    const Structure& system = found ? *found : NoStructure();
    JsonDoc doc = JsonDoc::NewObject();
    AddFields(doc, system,
              {{Field::kText, "Manufacturer", 4}, {Field::kText, "ProductName", 5}, {Field::kText, "Version", 6},
               {Field::kText, "Serial", 7}});
    doc.AddMember("Uuid", Text(UuidText(system, version_)));
    doc.AddMember("Sku", Text(system.Text(0x19)));
    doc.AddMember("Family", Text(system.Text(0x1A)));
    doc.AddMember("WakupType", Int(system.Byte(0x18)));
    return doc;
  }

  // Each password state is two bits of one byte: 0 disabled, 1 enabled, 2 not implemented, 3 unknown.
  JsonDoc Security() const {
    const Structure* found = First(24);
    // Without a type 24 structure the byte is 0xFF, so every state reads 3.
    uint8_t settings = found ? found->Byte(4) : 0xFF;
    JsonDoc doc = JsonDoc::NewObject();
    doc.AddMember("FrontPanelReset", Int(settings & 3));
    doc.AddMember("AdministratorPassword", Int((settings >> 2) & 3));
    doc.AddMember("KeyboardPassword", Int((settings >> 4) & 3));
    doc.AddMember("PoweronPassword", Int((settings >> 6) & 3));
    return doc;
  }

  JsonDoc Board(const Structure& board) const {
    JsonDoc doc = JsonDoc::NewObject();
    AddFields(doc, board,
              {{Field::kText, "Manufacturer", 4}, {Field::kText, "Product", 5}, {Field::kText, "Version", 6},
               {Field::kText, "Serial", 7}, {Field::kText, "AssetTag", 8}, {Field::kText, "Location", 0x0A},
               {Field::kByte, "Features", 9}, {Field::kByte, "BoardType", 0x0D}});
    return doc;
  }

  JsonDoc Chassis(const Structure& chassis) const {
    JsonDoc doc = JsonDoc::NewObject();
    // Byte 5 holds the lock flag in bit 7 and the chassis type in the low seven bits; for example,
    // 0x83 gives locked, type 3.
    doc.AddMember("Lock", Bool(chassis.Byte(5) & 0x80));
    doc.AddMember("ChassisType", Int(chassis.Byte(5) & 0x7F));
    AddFields(doc, chassis,
              {{Field::kText, "Manufacturer", 4}, {Field::kText, "Version", 6}, {Field::kText, "Serial", 7},
               {Field::kText, "AssetTag", 8}});
    AddFields(doc, chassis,
              {{Field::kByte, "BootUpState", 9}, {Field::kByte, "PowerState", 0x0A}, {Field::kByte, "ThermalState", 0x0B},
               {Field::kByte, "Security", 0x0C}});
    doc.AddMember("OEM", Int(chassis.DWord(0x0D)));
    doc.AddMember("Height", Int(chassis.Byte(0x11)));
    doc.AddMember("PowerCords", Int(chassis.Byte(0x12)));
    return doc;
  }

  // A cache linked by handle; 0xFFFF (or a handle with no cache) gives an empty object.
  Variant LinkedCache(uint16_t handle) const {
    auto found = byHandle_.find(handle);
    if (handle == 0xFFFF || found == byHandle_.end() || found->second->type != 7)
      return Variant::Document(JsonDoc::NewObject());
    return Variant::Document(CacheObject(*found->second));
  }

  static std::string VoltageText(uint8_t code) {
    // When bit 7 is set the low bits count tenths of a volt, so 0x8C gives 12/10, "1.2 V".
    // Otherwise bits 0-2 list legacy voltages, and 0x03 gives "5.0 V 3.3 V".
    if (code & 0x80) return FormatFixed((code & 0x7F) / 10.0, 1) + " V";
    std::string text;
    static const char* const legacy[] = {"5.0 V", "3.3 V", "2.9 V"};
    for (int bit = 0; bit < 3; ++bit)
      if (code & (1 << bit)) text += (text.empty() ? "" : " ") + std::string(legacy[bit]);
    return text;
  }

  JsonDoc Processor(const Structure& cpu) const {
    JsonDoc doc = JsonDoc::NewObject();
    doc.AddMember("SocketDesignation", Text(cpu.Text(4)));
    doc.AddMember("ProcessorType", Int(cpu.Byte(5)));
    uint16_t family = cpu.Byte(6);
    // Family 0xFE points to the 16-bit family at 0x28 when the structure reaches it; otherwise the
    // byte value stays.
    if (family == 0xFE && cpu.Has(0x28, 2)) family = cpu.Word(0x28);
    doc.AddMember("Family", Int(family));
    std::string id;
    // The eight ID bytes are taken in table order and passed to HexPairs with a space as
    // separator.
    for (size_t i = 0; i < 8; ++i) id += static_cast<char>(cpu.Byte(8 + i));
    doc.AddMember("ID", Text(HexPairs(id, ' ', HexCase::Upper)));
    doc.AddMember("Manufacturer", Text(cpu.Text(7)));
    doc.AddMember("Version", Text(cpu.Text(0x10)));
    doc.AddMember("Voltage", Text(VoltageText(cpu.Byte(0x11))));
    doc.AddMember("Status", Int(cpu.Byte(0x18) & 7));
    doc.AddMember("Populated", Bool(cpu.Byte(0x18) & 0x40));
    doc.AddMember("Upgrade", Int(cpu.Byte(0x19)));
    doc.AddMember("ExtClock", Int(cpu.Word(0x12)));
    doc.AddMember("MaxSpeed", Int(cpu.Word(0x14)));
    doc.AddMember("BootSpeed", Int(cpu.Word(0x16)));
    // Cache handles past the structure's end read as 0xFFFF, which LinkedCache turns into an empty
    // object.
    doc.AddMember("L1Cache", LinkedCache(cpu.Has(0x1A, 2) ? cpu.Word(0x1A) : 0xFFFF));
    doc.AddMember("L2Cache", LinkedCache(cpu.Has(0x1C, 2) ? cpu.Word(0x1C) : 0xFFFF));
    doc.AddMember("L3Cache", LinkedCache(cpu.Has(0x1E, 2) ? cpu.Word(0x1E) : 0xFFFF));
    doc.AddMember("Serial", Text(cpu.Text(0x20)));
    doc.AddMember("AssetTag", Text(cpu.Text(0x21)));
    doc.AddMember("PartNumber", Text(cpu.Text(0x22)));
    // A byte count of 0xFF means the count is in the later 16-bit field.
    auto count = [&](size_t byteOffset, size_t wordOffset) -> int64_t {
      uint8_t small = cpu.Byte(byteOffset);
      // For example, 0xFF at 0x23 with 0x2A present reads the 16-bit count there; without 0x2A the
      // byte value 255 is kept.
      return small == 0xFF && cpu.Has(wordOffset, 2) ? cpu.Word(wordOffset) : small;
    };
    doc.AddMember("CoreCount", Int(count(0x23, 0x2A)));
    doc.AddMember("CoreEnabled", Int(count(0x24, 0x2C)));
    doc.AddMember("ThreadCount", Int(count(0x25, 0x2E)));
    doc.AddMember("ThreadEnabled", Int(cpu.Word(0x30)));
    // The feature flags are the CPUID EDX word held in the second half of the ID.
    doc.AddMember("Flags", Int(cpu.DWord(0x0C)));
    return doc;
  }

  JsonDoc Connector(const Structure& connector) const {
    JsonDoc doc = JsonDoc::NewObject();
    AddFields(doc, connector,
              {{Field::kText, "InternalName", 4}, {Field::kByte, "InternalType", 5}, {Field::kText, "ExternalName", 6},
               {Field::kByte, "ExternalType", 7}, {Field::kByte, "PortType", 8}});
    return doc;
  }

  JsonDoc Slot(const Structure& slot) const {
    JsonDoc doc = JsonDoc::NewObject();
    AddFields(doc, slot, {{Field::kText, "Designation", 4}, {Field::kByte, "SlotType", 5}, {Field::kByte, "Width", 6}});
    return doc;
  }

  JsonDoc MemoryArray(const Structure& array) const {
    JsonDoc doc = JsonDoc::NewObject();
    doc.AddMember("Location", Int(array.Byte(4)));
    doc.AddMember("Use", Int(array.Byte(5)));
    doc.AddMember("Ecc", Int(array.Byte(6)));
    uint32_t capacity = array.DWord(7);
    std::string maxCapacity;
    // 0x80000000 in the 32-bit kilobyte capacity passes to the 64-bit byte count at 0x0F, hence
    // shift 0, and a structure too short for it leaves the text empty. For example, 0x01000000 kB
    // prints as "16 GB".
    if (capacity == 0x80000000u && array.Has(0x0F, 8))
      maxCapacity = SizeText(array.QWord(0x0F), 0);
    else if (capacity != 0x80000000u)
      maxCapacity = SizeText(capacity, 1);
    doc.AddMember("MaxCapacity", Text(maxCapacity));
    doc.AddMember("DeviceCount", Int(array.Word(0x0D)));
    JsonDoc devices = JsonDoc::NewArray();
    for (const Structure& device : structures_)
      if (device.type == 17 && device.Word(4) == array.handle) devices.Add(Variant::Document(MemoryDevice(device)));
    doc.AddMember("Device", Variant::Document(std::move(devices)));
    return doc;
  }

  static std::string MemorySizeText(const Structure& device) {
    // 0 and 0xFFFF give fixed texts, and 0x7FFF passes to the 32-bit MB size at 0x1C. Otherwise
    // bit 15 chooses kB over MB, so 0x2000 gives "8 GB" and 0x8200 gives "512 kB".
    uint16_t size = device.Word(0x0C);
    if (size == 0) return "No Module Installed";
    if (size == 0xFFFF) return "Unknown";
    if (size == 0x7FFF && device.Has(0x1C, 4)) return SizeText(device.DWord(0x1C) & 0x7FFFFFFFu, 2);
    return (size & 0x8000) ? SizeText(size & 0x7FFF, 1) : SizeText(size, 2);
  }

  JsonDoc MemoryDevice(const Structure& device) const {
    JsonDoc doc = JsonDoc::NewObject();
    doc.AddMember("TotalWidth", Int(device.Word(8)));
    doc.AddMember("DataWidth", Int(device.Word(0x0A)));
    doc.AddMember("Size", Text(MemorySizeText(device)));
    doc.AddMember("FormFactor", Int(device.Byte(0x0E)));
    doc.AddMember("Rank", Int(device.Byte(0x1B) & 0x0F));
    AddFields(doc, device,
              {{Field::kByte, "MemoryType", 0x12}, {Field::kWord, "Details", 0x13}, {Field::kText, "Locator", 0x10},
               {Field::kText, "Bank", 0x11}, {Field::kText, "Manufacturer", 0x17}, {Field::kText, "Serial", 0x18},
               {Field::kText, "AssetTag", 0x19}, {Field::kText, "PartNumber", 0x1A}, {Field::kWord, "MtPerSec", 0x15}});
    return doc;
  }

  JsonDoc PointingDevice() const {
    const Structure* found = First(21);
    JsonDoc doc = JsonDoc::NewObject();
    doc.AddMember("DeviceType", Int(found ? found->Byte(4) : 0));
    doc.AddMember("InterfaceType", Int(found ? found->Byte(5) : 0));
    doc.AddMember("Buttons", Int(found ? found->Byte(6) : 0));
    return doc;
  }

  static std::string ChemistryText(const Structure& battery) {
    static const char* const names[] = {"Other",       "Unknown",     "Lead Acid",      "Nickel Cadmium",
                                        "Nickel Metal Hydride", "Lithium Ion", "Zinc Air", "Lithium Polymer"};
    // Codes 1 to 8 index names at code minus one; any other code gives an empty text.
    uint8_t code = battery.Byte(9);
    if (code == 2 && battery.Has(0x14, 1)) {  // "Unknown": the smart-battery text says more
      std::string smart = battery.Text(0x14);
      if (!smart.empty()) return smart;
    }
    return code >= 1 && code <= 8 ? names[code - 1] : std::string();
  }

  JsonDoc Battery(const Structure& battery) const {
    JsonDoc doc = JsonDoc::NewObject();
    doc.AddMember("Location", Text(battery.Text(4)));
    doc.AddMember("Manufacturer", Text(battery.Text(5)));
    std::string serial = battery.Text(7);
    // With no serial string, the 16-bit serial number at 0x10 is written in hex.
    if (serial.empty() && battery.Has(0x10, 2)) AppendHexNumber(serial, battery.Word(0x10), HexCase::Upper);
    doc.AddMember("Serial", Text(serial));
    doc.AddMember("Name", Text(battery.Text(8)));
    doc.AddMember("Version", Text(battery.Text(0x0E)));
    uint16_t capacity = battery.Word(0x0A);
    // A missing or zero multiplier byte counts as 1; for example, a capacity of 4800 with
    // multiplier 10 gives "48000 mWh".
    uint8_t multiplier = battery.Has(0x15, 1) && battery.Byte(0x15) ? battery.Byte(0x15) : 1;
    doc.AddMember("Capacity", Text(capacity ? Format("%u mWh", capacity * multiplier) : std::string()));
    uint16_t voltage = battery.Word(0x0C);
    doc.AddMember("Voltage", Text(voltage ? Format("%u mV", voltage) : std::string()));
    doc.AddMember("Chemistry", Text(ChemistryText(battery)));
    std::string date = battery.Text(6);
    // A packed word of zero means no date and leaves the field empty.
    if (date.empty() && battery.Has(0x12, 2)) {
      uint16_t packed = battery.Word(0x12);  // bits 15-9 year since 1980, 8-5 month, 4-0 day
      if (packed) date = Format("%u-%02u-%02u", 1980 + (packed >> 9), (packed >> 5) & 0x0F, packed & 0x1F);
    }
    doc.AddMember("ManufactureDate", Text(date));
    return doc;
  }

  JsonDoc Oem() const {
    // The strings of every type 11 structure go into one flat array, in table order.
    JsonDoc doc = JsonDoc::NewArray();
    for (const Structure& structure : structures_)
      if (structure.type == 11)
        // The count byte may claim more strings than follow: only those present are listed.
        for (size_t i = 0; i < std::min<size_t>(structure.Byte(4), structure.strings.size()); ++i)
          doc.Add(Text(std::string(structure.strings[i])));
    return doc;
  }

  Version version_;
  std::vector<Structure> structures_;
  std::map<uint16_t, const Structure*> byHandle_;
};

}  // namespace

std::optional<SmbiosTables> ReadSmbiosTables(const std::string& dir) {
  // Unreadable, missing, oversized or not a regular file: the firmware tables are unavailable.
  try {
    // The entry point is read up to 64 bytes and the table up to kMaxTableBytes; when either read
    // fails the result is nothing.
    std::optional<std::string> entry = TryFileToString(dir + "/smbios_entry_point", 64);
    if (!entry) return std::nullopt;
    std::optional<std::string> table = TryFileToString(dir + "/DMI", kMaxTableBytes);
    if (!table) return std::nullopt;
    return SmbiosTables{std::move(*entry), std::move(*table)};
  } catch (const EPelkException&) {
    return std::nullopt;
  }
}

// The whole table is walked and decoded again on each call.
JsonDoc DecodeSmbios(const SmbiosTables& tables) { return Decoder(tables).Document(); }

SmbiosBasics DecodeSmbiosBasics(const SmbiosTables& tables) {
  // Only the first system, BIOS and board structures are read; the fields of a missing structure
  // keep their SmbiosBasics defaults.
  Decoder decoder(tables);
  SmbiosBasics basics;
  if (const Structure* system = decoder.First(1)) {
    basics.uuid = UuidText(*system, decoder.version());
    basics.manufacturer = system->Text(4);
    basics.productName = system->Text(5);
    basics.serial = system->Text(7);
  }
  if (const Structure* bios = decoder.First(0)) {
    basics.biosDate = bios->Text(8);
    basics.biosRelease = decoder.BiosRelease(*bios);
    basics.biosVersion = bios->Text(5);
    basics.biosVendor = bios->Text(4);
  }
  if (const Structure* board = decoder.First(2)) {
    basics.boardManufacturer = board->Text(4);
    basics.boardProductName = board->Text(5);
    basics.boardSerial = board->Text(7);
    basics.boardAssetTag = board->Text(8);
  }
  return basics;
}

}  // namespace rz::system
