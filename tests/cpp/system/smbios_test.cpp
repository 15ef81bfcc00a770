/*
 * Checks the SMBIOS decoder on tables built byte by byte in memory, and the table reader on a
 * scratch folder. Structure and SmallTables produce the raw entry point and table that both
 * DecodeSmbiosBasics and DecodeSmbios read. The decoder tests check the decoded fields, every
 * prefix of the table and some malformed variants. The last test checks which files
 * ReadSmbiosTables accepts.
 */
#include "system/smbios.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace rz::system {
namespace {

// The header is the type, a length of four plus the formatted bytes, and the handle with its low
// byte first. `strings` already ends each string with its NUL, so one more NUL closes the set, and
// an empty set becomes two NULs.
std::string Structure(uint8_t type, uint16_t handle, std::string formatted, std::string strings) {
  std::string out{static_cast<char>(type), static_cast<char>(4 + formatted.size()), static_cast<char>(handle & 0xFF),
                  static_cast<char>(handle >> 8)};
  return out + formatted + (strings.empty() ? std::string(2, '\0') : strings + std::string(1, '\0'));
}

SmbiosTables SmallTables() {
  SmbiosTables tables;
  tables.entryPoint = std::string("_SM_\0\x1f\x02\x04", 8) + std::string(23, '\0');
  std::string uuid("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
  tables.table = Structure(0, 0, std::string("\x01\x02\x00\x00\x03\x00", 6), std::string("Vendor\0V1\0Date\0", 15)) +
                 Structure(1, 1, std::string("\x01\x02\x00\x03", 4) + uuid, std::string("Maker  \0Box\0SN\0", 15)) +
                 Structure(127, 2, "", "");
  return tables;
}

TEST(Smbios, OlderTablesKeepTheUuidInStoredOrderAndShortStructuresReadAsZero) {
  SmbiosBasics basics = DecodeSmbiosBasics(SmallTables());
  // Before 2.6 the UUID bytes are taken as stored; trailing blanks of texts are dropped.
  EXPECT_EQ(basics.uuid, "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(basics.manufacturer, "Maker");
  EXPECT_EQ(basics.serial, "SN");
  EXPECT_EQ(basics.biosVendor, "Vendor");
  EXPECT_EQ(basics.biosRelease, "");  // the structure ends before the release bytes
  // The System entry still carries a Sku, which reads as empty.
  JsonDoc doc = DecodeSmbios(SmallTables());
  EXPECT_EQ(doc.Find("System")->Doc().Find("Sku")->ToText(), "");
}

TEST(Smbios, EveryTruncationDecodesTheWholeStructuresBeforeIt) {
  SmbiosTables full = SmallTables();
  // This tries every cut from no bytes to the whole table. The manufacturer is either absent or
  // whole, never a fragment, and the document always keeps its 12 entries.
  for (size_t cut = 0; cut <= full.table.size(); ++cut) {
    SmbiosTables tables{full.entryPoint, full.table.substr(0, cut)};
    SmbiosBasics basics = DecodeSmbiosBasics(tables);
    EXPECT_TRUE(basics.manufacturer.empty() || basics.manufacturer == "Maker") << cut;
    EXPECT_EQ(DecodeSmbios(tables).Count(), 12u);
  }
  // A length below the header's own four bytes, and a string index past the strings.
  SmbiosTables bad{full.entryPoint, std::string("\x01\x02\x00\x00", 4) + full.table};
  // Decoding stops at the bad header, so the valid structures after it give no manufacturer.
  EXPECT_EQ(DecodeSmbiosBasics(bad).manufacturer, "");
  SmbiosTables index{full.entryPoint, Structure(1, 0, std::string("\x09\x09\x09\x09", 4), std::string("A\0", 2))};
  // All four index bytes are 9 while there is a single string, so the manufacturer reads as empty.
  EXPECT_EQ(DecodeSmbiosBasics(index).manufacturer, "");
  // OEM strings: a count of 255 over two strings lists the two.
  SmbiosTables oem{full.entryPoint, Structure(11, 0, "\xff", std::string("one\0two\0", 8))};
  JsonDoc decoded = DecodeSmbios(oem);
  const JsonDoc& strings = decoded.Find("Oem")->Doc();
  ASSERT_EQ(strings.Count(), 2u);
  EXPECT_EQ(strings.Value(1).ToText(), "two");
}

TEST(Smbios, MissingOrIrregularFilesMeanNoTables) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "rz_smbios_test";
  // Clears what an earlier run left behind, so each step starts from known files.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  EXPECT_FALSE(ReadSmbiosTables(dir.string()));
  std::filesystem::create_directory(dir / "DMI");  // a folder, not a file
  std::ofstream(dir / "smbios_entry_point") << "_SM3_";
  EXPECT_FALSE(ReadSmbiosTables(dir.string()));
  std::filesystem::remove(dir / "DMI");
  std::ofstream(dir / "DMI") << "x";
  ASSERT_TRUE(ReadSmbiosTables(dir.string()));
  std::ofstream(dir / "smbios_entry_point") << std::string(100, 'x');  // larger than any entry point
  // The stream truncates the file, so the entry point is now exactly 100 bytes.
  EXPECT_FALSE(ReadSmbiosTables(dir.string()));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace rz::system
