// Ini files: "[section]" headers and "key=value" lines, names matched without regard to ASCII case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rz {

// The file is read when opened (a missing file reads as empty, and so does one that cannot be
// opened, but then nothing is saved over it: its content is unknown). Every write or deletion is saved
// at once by default: the file is read again, changed, and replaced through a temporary file, so
// comments, blank lines, other keys and their spelling stay byte for byte and a crash never leaves
// half a file. Values are read without the blanks around them; a key stored twice in a section
// reads as its first occurrence.
class KivInifiles {
 public:
  explicit KivInifiles(std::string fileName, bool saveEachWrite = true);

  const std::string& FileName() const { return fileName_; }

  std::string ReadString(std::string_view section, std::string_view key, std::string_view defaultValue) const;
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t defaultValue) const;
  int64_t ReadInt64(std::string_view section, std::string_view key, int64_t defaultValue) const;
  double ReadFloat(std::string_view section, std::string_view key, double defaultValue) const;
  // "true", "1", "yes", "on" and "false", "0", "no", "off" in any case; anything else: the default.
  bool ReadBool(std::string_view section, std::string_view key, bool defaultValue) const;

  // Refused (EPelkException): names holding line breaks, "]" in a section, "=" or "[" in a key or
  // a key that begins with a comment mark or a byte-order mark (names a read would not find
  // again), and values holding line breaks, which would plant other keys in the file. Names are
  // matched as they read back, without the blanks around them. The value replaces the key's
  // whole value.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int32_t value);
  void WriteInt64(std::string_view section, std::string_view key, int64_t value);
  void WriteFloat(std::string_view section, std::string_view key, double value);
  void WriteBool(std::string_view section, std::string_view key, bool value);  // "1" or "0"

  // Write only when the stored value (the default when the key is absent) differs; true when written.
  bool WriteStringIfChanged(std::string_view section, std::string_view key, std::string_view value,
                            std::string_view defaultValue);
  bool WriteIntegerIfChanged(std::string_view section, std::string_view key, int32_t value, int32_t defaultValue);
  bool WriteBoolIfChanged(std::string_view section, std::string_view key, bool value, bool defaultValue);

  // The value as a read gives it back once written: without the blanks around it.
  static std::string_view ReadBack(std::string_view value);

  bool SectionExists(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;
  std::vector<std::string> ReadSections() const;
  std::vector<std::string> ReadSection(std::string_view section) const;  // the keys, as written
  std::vector<std::pair<std::string, std::string>> ReadSectionValues(std::string_view section) const;
  void EraseSection(std::string_view section);  // every copy of it
  void DeleteKey(std::string_view section, std::string_view key);

  // Saves pending changes (only needed when opened with saveEachWrite false).
  void UpdateFile();

 private:
  struct Line {
    std::string text;  // without its line end
    std::string end;   // "\n", "\r\n" or "" for a last line without one
  };
  struct Located {
    size_t line;
    size_t afterEquals;
    size_t valueStart;
  };

  void Load();
  void Save();
  void Changed();
  void BeginChange();
  std::optional<size_t> FindSection(std::string_view section, size_t from = 0) const;
  size_t SectionEnd(size_t header) const;
  std::optional<Located> FindKey(std::string_view section, std::string_view key) const;
  std::string LineEnd() const;

  std::string fileName_;
  bool saveEachWrite_;
  bool dirty_ = false;
  int unreadable_ = 0;  // why the file, present, could not be opened at the last load (errno)
  std::vector<Line> lines_;
};

}  // namespace rz
