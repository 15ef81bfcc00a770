// Our own ini engine: the file is kept as its lines, so a change touches one line and nothing else.
#include "common/settings/ini_file.h"
#include "common/text/ascii.h"

#include <cerrno>

#include "common/exceptions.h"
#include "common/files.h"
#include "common/text/text_numbers.h"

namespace rz {
namespace {

constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// The text of a line without a byte-order mark (only the file's first line can have one).
std::string_view Content(std::string_view line) {
  if (line.starts_with(kUtf8Bom)) line.remove_prefix(kUtf8Bom.size());
  return line;
}

// The section name of a header line "[name]", or nothing.
std::optional<std::string_view> HeaderName(std::string_view line) {
  std::string_view text = TrimAscii(Content(line), TrimSet::BlanksAndTabs);
  if (text.size() < 2 || text.front() != '[') return std::nullopt;
  size_t close = text.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return TrimAscii(text.substr(1, close - 1), TrimSet::BlanksAndTabs);
}

bool IsComment(std::string_view line) {
  std::string_view text = TrimAscii(Content(line), TrimSet::BlanksAndTabs);
  return text.empty() || text.front() == ';' || text.front() == '#';
}

// A "key=value" line: its key, where the text after "=" begins and where the value begins.
struct KeyLine {
  std::string_view key;
  size_t afterEquals;
  size_t valueStart;
};

std::optional<KeyLine> KeyOfLine(std::string_view line) {
  if (IsComment(line)) return std::nullopt;
  size_t equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  std::string_view key = TrimAscii(Content(line.substr(0, equals)), TrimSet::BlanksAndTabs);
  if (key.empty()) return std::nullopt;
  size_t valueStart = equals + 1;
  while (valueStart < line.size() && kBlanks.find(line[valueStart]) != std::string_view::npos) ++valueStart;
  return KeyLine{key, equals + 1, valueStart};
}

// A name that a read could not find again is refused: the write would be repeated, and the file
// grow, each time the same value is written.
void CheckName(std::string_view name, std::string_view forbidden, const char* what) {
  if (TrimAscii(name, TrimSet::BlanksAndTabs).empty() || name.find_first_of(forbidden) != std::string_view::npos)
    throw EPelkException(std::string("Invalid ini ") + what + " name: " + std::string(name));
}

void CheckKeyName(std::string_view key) {
  CheckName(key, "=\r\n[", "key");
  // A line that begins with a comment mark is a comment to the reader, and one that begins with a
  // byte-order mark loses it: the key would read back as another name, or as none.
  std::string_view trimmed = TrimAscii(key, TrimSet::BlanksAndTabs);
  if (trimmed.front() == ';' || trimmed.front() == '#' || trimmed.starts_with(kUtf8Bom))
    throw EPelkException("Invalid ini key name: " + std::string(key));
}

void CheckValue(std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos)
    throw EPelkException("Ini values cannot hold line breaks");
}

}  // namespace

KivInifiles::KivInifiles(std::string fileName, bool saveEachWrite)
    : fileName_(std::move(fileName)), saveEachWrite_(saveEachWrite) {
  Load();
}

void KivInifiles::Load() {
  lines_.clear();
  unreadable_ = 0;
  // A file that cannot be opened reads as empty; one that is not a plain file, or is far larger
  // than any configuration, is an error rather than a wait or a flood.
  std::optional<std::string> read = TryFileToString(fileName_, kConfigFileReadLimit);
  if (!read) {
    if (errno != ENOENT && errno != ENOTDIR) unreadable_ = errno;
    return;
  }
  const std::string& content = *read;
  size_t start = 0;
  while (start < content.size()) {
    size_t newline = content.find('\n', start);
    if (newline == std::string::npos) {
      lines_.push_back({content.substr(start), ""});
      break;
    }
    size_t end = newline > start && content[newline - 1] == '\r' ? newline - 1 : newline;
    lines_.push_back({content.substr(start, end - start), content.substr(end, newline + 1 - end)});
    start = newline + 1;
  }
}

void KivInifiles::Save() {
  // Saving what was read of a file we could not open (access refused, no descriptor left) would
  // replace every other key in it with nothing.
  if (unreadable_) {
    errno = unreadable_;
    ThrowFileError("Cannot open file", fileName_);
  }
  std::string content;
  for (const Line& line : lines_) {
    content += line.text;
    content += line.end;
  }
  WriteFileAtomically(fileName_, content);
  dirty_ = false;
}

void KivInifiles::BeginChange() {
  // Another program may have changed the file since we read it: change its latest content.
  if (saveEachWrite_) Load();
}

void KivInifiles::Changed() {
  dirty_ = true;
  if (saveEachWrite_) Save();
}

void KivInifiles::UpdateFile() {
  if (dirty_) Save();
}

std::string KivInifiles::LineEnd() const {
  for (const Line& line : lines_)
    if (!line.end.empty()) return line.end;
  return "\n";
}

std::string_view KivInifiles::ReadBack(std::string_view value) { return TrimAscii(value, TrimSet::BlanksAndTabs); }

std::optional<size_t> KivInifiles::FindSection(std::string_view section, size_t from) const {
  // Names are compared as the reader reads them: without the blanks around them.
  section = TrimAscii(section, TrimSet::BlanksAndTabs);
  for (size_t i = from; i < lines_.size(); ++i) {
    std::optional<std::string_view> name = HeaderName(lines_[i].text);
    if (name && SameTextAscii(*name, section)) return i;
  }
  return std::nullopt;
}

size_t KivInifiles::SectionEnd(size_t header) const {
  size_t i = header + 1;
  while (i < lines_.size() && !HeaderName(lines_[i].text)) ++i;
  return i;
}

std::optional<KivInifiles::Located> KivInifiles::FindKey(std::string_view section, std::string_view key) const {
  std::optional<size_t> header = FindSection(section);
  if (!header) return std::nullopt;
  key = TrimAscii(key, TrimSet::BlanksAndTabs);
  size_t end = SectionEnd(*header);
  for (size_t i = *header + 1; i < end; ++i) {
    std::optional<KeyLine> found = KeyOfLine(lines_[i].text);
    if (found && SameTextAscii(found->key, key)) return Located{i, found->afterEquals, found->valueStart};
  }
  return std::nullopt;
}

std::string KivInifiles::ReadString(std::string_view section, std::string_view key,
                                    std::string_view defaultValue) const {
  std::optional<Located> found = FindKey(section, key);
  if (!found) return std::string(defaultValue);
  return std::string(TrimAscii(std::string_view(lines_[found->line].text).substr(found->valueStart), TrimSet::BlanksAndTabs));
}

int32_t KivInifiles::ReadInteger(std::string_view section, std::string_view key, int32_t defaultValue) const {
  return ParseInt32(ReadString(section, key, "")).value_or(defaultValue);
}

int64_t KivInifiles::ReadInt64(std::string_view section, std::string_view key, int64_t defaultValue) const {
  return ParseInt64(ReadString(section, key, "")).value_or(defaultValue);
}

double KivInifiles::ReadFloat(std::string_view section, std::string_view key, double defaultValue) const {
  return ParseDouble(ReadString(section, key, "")).value_or(defaultValue);
}

bool KivInifiles::ReadBool(std::string_view section, std::string_view key, bool defaultValue) const {
  std::string word = LowerAscii(ReadString(section, key, ""));
  if (word == "true" || word == "1" || word == "yes" || word == "on") return true;
  if (word == "false" || word == "0" || word == "no" || word == "off") return false;
  return defaultValue;
}

void KivInifiles::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  CheckName(section, "]\r\n", "section");
  CheckKeyName(key);
  CheckValue(value);
  BeginChange();
  std::string trimmedKey(TrimAscii(key, TrimSet::BlanksAndTabs));
  if (std::optional<Located> found = FindKey(section, trimmedKey)) {
    // The new value replaces the old one whole; the blanks after "=" stay only before a value
    // that does not bring blanks of its own, so that writing a value again never adds any.
    Line& line = lines_[found->line];
    bool keepBlanks = value.empty() || kBlanks.find(value.front()) == std::string_view::npos;
    line.text = line.text.substr(0, keepBlanks ? found->valueStart : found->afterEquals) + std::string(value);
  } else if (std::optional<size_t> header = FindSection(section)) {
    // After the section's last key or comment, before the blank lines that separate it.
    size_t at = SectionEnd(*header);
    while (at > *header + 1 && TrimAscii(lines_[at - 1].text, TrimSet::BlanksAndTabs).empty()) --at;
    if (lines_[at - 1].end.empty()) lines_[at - 1].end = LineEnd();
    lines_.insert(lines_.begin() + static_cast<ptrdiff_t>(at), Line{trimmedKey + "=" + std::string(value), LineEnd()});
  } else {
    std::string end = LineEnd();
    if (!lines_.empty()) {
      if (lines_.back().end.empty()) lines_.back().end = end;
      if (!TrimAscii(lines_.back().text, TrimSet::BlanksAndTabs).empty()) lines_.push_back({"", end});
    }
    lines_.push_back({"[" + std::string(TrimAscii(section, TrimSet::BlanksAndTabs)) + "]", end});
    lines_.push_back({trimmedKey + "=" + std::string(value), end});
  }
  Changed();
}

void KivInifiles::WriteInteger(std::string_view section, std::string_view key, int32_t value) {
  WriteString(section, key, std::to_string(value));
}

void KivInifiles::WriteInt64(std::string_view section, std::string_view key, int64_t value) {
  WriteString(section, key, std::to_string(value));
}

void KivInifiles::WriteFloat(std::string_view section, std::string_view key, double value) {
  WriteString(section, key, FormatDouble(value));
}

void KivInifiles::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

// The rule of the three writers: an absent key is written only when the value is not the default;
// a present one only when the value changes.
template <class Value, class Read, class Write>
bool WriteIfChanged(const KivInifiles& ini, std::string_view section, std::string_view key, const Value& value,
                    const Value& defaultValue, Read read, Write write) {
  bool changed = ini.ValueExists(section, key) ? read(defaultValue) != value : value != defaultValue;
  if (changed) write();
  return changed;
}

bool KivInifiles::WriteStringIfChanged(std::string_view section, std::string_view key, std::string_view value,
                                       std::string_view defaultValue) {
  // Compared as a read would give the value back, so that a value with blanks around it is not
  // written again each time.
  return WriteIfChanged(
      *this, section, key, ReadBack(value), ReadBack(defaultValue),
      [&](std::string_view d) { return std::string(ReadBack(ReadString(section, key, d))); },
      [&] { WriteString(section, key, value); });
}

bool KivInifiles::WriteIntegerIfChanged(std::string_view section, std::string_view key, int32_t value,
                                        int32_t defaultValue) {
  return WriteIfChanged(
      *this, section, key, value, defaultValue, [&](int32_t d) { return ReadInteger(section, key, d); },
      [&] { WriteInteger(section, key, value); });
}

bool KivInifiles::WriteBoolIfChanged(std::string_view section, std::string_view key, bool value, bool defaultValue) {
  return WriteIfChanged(
      *this, section, key, value, defaultValue, [&](bool d) { return ReadBool(section, key, d); },
      [&] { WriteBool(section, key, value); });
}

bool KivInifiles::SectionExists(std::string_view section) const { return FindSection(section).has_value(); }

bool KivInifiles::ValueExists(std::string_view section, std::string_view key) const {
  return FindKey(section, key).has_value();
}

std::vector<std::string> KivInifiles::ReadSections() const {
  std::vector<std::string> names;
  for (const Line& line : lines_)
    if (std::optional<std::string_view> name = HeaderName(line.text)) names.emplace_back(*name);
  return names;
}

std::vector<std::string> KivInifiles::ReadSection(std::string_view section) const {
  std::vector<std::string> keys;
  for (auto& [key, value] : ReadSectionValues(section)) keys.push_back(key);
  return keys;
}

std::vector<std::pair<std::string, std::string>> KivInifiles::ReadSectionValues(std::string_view section) const {
  std::vector<std::pair<std::string, std::string>> values;
  std::optional<size_t> header = FindSection(section);
  if (!header) return values;
  size_t end = SectionEnd(*header);
  for (size_t i = *header + 1; i < end; ++i) {
    std::optional<KeyLine> found = KeyOfLine(lines_[i].text);
    if (!found) continue;
    bool seen = false;
    for (auto& [key, value] : values) seen |= SameTextAscii(key, found->key);
    if (!seen)
      values.emplace_back(std::string(found->key),
                          std::string(TrimAscii(std::string_view(lines_[i].text).substr(found->valueStart), TrimSet::BlanksAndTabs)));
  }
  return values;
}

void KivInifiles::EraseSection(std::string_view section) {
  BeginChange();
  // Every copy of the section goes: a file may hold the name twice.
  bool erased = false;
  for (std::optional<size_t> header = FindSection(section); header; header = FindSection(section, *header)) {
    lines_.erase(lines_.begin() + static_cast<ptrdiff_t>(*header),
                 lines_.begin() + static_cast<ptrdiff_t>(SectionEnd(*header)));
    erased = true;
  }
  if (erased) Changed();
}

void KivInifiles::DeleteKey(std::string_view section, std::string_view key) {
  BeginChange();
  std::optional<Located> found = FindKey(section, key);
  if (!found) return;
  lines_.erase(lines_.begin() + static_cast<ptrdiff_t>(found->line));
  Changed();
}

}  // namespace rz
