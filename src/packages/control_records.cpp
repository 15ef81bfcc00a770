// Control records in one pass over the text: the tokenizer hands out positions, the readers copy
// only the keys and values they store.
#include "packages/control_records.h"

#include <cstring>
#include <vector>

#include "common/exceptions.h"
#include "common/files.h"
#include "common/progress.h"
#include "common/text/ascii.h"
#include "common/text/text_numbers.h"

namespace rz::packages {
namespace {

constexpr size_t kMegabyte = 1048576;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

size_t TrimBlanksBack(std::string_view text, size_t start, size_t end) {
  while (end > start && IsBlank(text[end - 1])) --end;
  return end;
}

// The position of the line end after `position` (memchr for the common LF-only search).
size_t LineEndFrom(std::string_view text, size_t position, bool crEndsLine) {
  const char* start = text.data() + position;
  size_t length = text.size() - position;
  const void* lf = std::memchr(start, '\n', length);
  size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - text.data()) : text.size();
  if (crEndsLine) {
    const void* cr = std::memchr(start, '\r', end - position);
    if (cr) end = static_cast<size_t>(static_cast<const char*>(cr) - text.data());
  }
  return end;
}

ControlToken Tokenize(std::string_view text, size_t position, bool crEndsLine) {
  ControlToken token;
  if (position >= text.size()) {
    token.kind = ControlTokenKind::EndOfText;
    token.next = text.size();
    return token;
  }
  auto lineEndAt = [&](size_t i) -> size_t {  // length of the line end at i, 0 when none
    if (text[i] == '\n') return 1;
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') return 2;
      return crEndsLine ? 1 : 0;
    }
    return 0;
  };
  if (size_t length = lineEndAt(position)) {
    token.kind = ControlTokenKind::EndOfRecord;
    size_t i = position + length;
    while (i < text.size() && (length = lineEndAt(i))) i += length;
    token.next = i;
    return token;
  }
  size_t lineEnd = LineEndFrom(text, position, crEndsLine);
  size_t contentEnd = lineEnd;
  if (contentEnd > position && text[contentEnd - 1] == '\r') --contentEnd;  // LF mode: CR LF
  token.next = lineEnd < text.size() ? lineEnd + lineEndAt(lineEnd) : text.size();
  if (token.next == lineEnd && lineEnd < text.size()) token.next = lineEnd + 1;

  char first = text[position];
  if (first == '#') {
    token.kind = ControlTokenKind::Comment;
  } else if (IsBlank(first)) {
    token.kind = ControlTokenKind::Continuation;
    token.valueStart = position + 1;
    token.valueEnd = TrimBlanksBack(text, token.valueStart, contentEnd);
  } else {
    size_t colon = text.substr(position, contentEnd - position).find(':');
    if (colon == std::string_view::npos) {
      token.kind = ControlTokenKind::SyntaxError;
      return token;
    }
    colon += position;
    token.kind = ControlTokenKind::Field;
    token.keyStart = position;
    token.keyEnd = TrimBlanksBack(text, position, colon);
    size_t valueStart = colon + 1;
    while (valueStart < contentEnd && IsBlank(text[valueStart])) ++valueStart;
    token.valueStart = valueStart;
    token.valueEnd = TrimBlanksBack(text, valueStart, contentEnd);
  }
  return token;
}

bool IsIntegerField(std::string_view key) { return key == "size" || key == "installed_size"; }

// What the two object models do with records; the reading itself is shared.
// Records of an index look alike: the n-th member of a record often has the key and the text of
// the n-th member of the one before (architecture, section, signer...). Such a member shares the
// earlier record's string node, which nothing changes in place, instead of holding a copy.
class SharedStrings {
 public:
  SuperObjectPtr Node(size_t position, std::string_view key, std::string_view text) {
    if (position >= slots_.size()) slots_.resize(position + 1);
    Slot& slot = slots_[position];
    if (slot.node && slot.key == key && slot.node->StringView() == text) return slot.node;
    slot.key.assign(key);
    slot.node = SuperObject::NewString(std::string(text));
    return slot.node;
  }

 private:
  struct Slot {
    std::string key;
    SuperObjectPtr node;
  };
  std::vector<Slot> slots_;
};

// What the two object models do with records; the reading itself is shared.
struct SuperForm {
  static constexpr bool kTrimValues = false;
  static constexpr bool kCrEndsLine = true;
  static constexpr int64_t kFirstReported = -1;

  SuperObjectPtr result = SuperObject::NewArray();
  SuperObjectPtr record;
  size_t stored = 0;     // members stored into the open record, its position for SharedStrings
  size_t lastCount = 0;  // room for as many members as the record before
  SharedStrings shared;

  bool HasRecord() const { return record != nullptr; }
  void StartRecord() {
    record = SuperObject::NewObject();
    record->ReserveMembers(lastCount);
    stored = 0;
    result->Append(record);  // visible at once, as the records read before a cancel are
  }
  void Store(std::string_view key, std::string_view value) {
    if (IsIntegerField(key)) {
      ++stored;
      if (std::optional<int64_t> number = ParseInt64(value))
        record->SetMember(key, SuperObject::NewInteger(*number));
      else
        record->DeleteMember(key);
      return;
    }
    SetText(key, value);
  }
  void SetText(std::string_view key, std::string_view value) { record->SetMember(key, shared.Node(stored++, key, value)); }
  void SetNull(std::string_view key) { record->SetMember(key, SuperObject::NewNull()); }
  // Gives `to` the text of `from` when that is present and not null (and not empty, when
  // asked). A string member shares its node, which nothing changes in place.
  bool CopyText(std::string_view from, std::string_view to, bool nonEmpty) {
    SuperObjectPtr value = record->Member(from);
    if (!value || value->DataType() == SuperType::Null) return false;
    if (value->DataType() != SuperType::String || nonEmpty) {
      std::string text = value->AsString();
      if (nonEmpty && text.empty()) return false;
      if (value->DataType() != SuperType::String) value = SuperObject::NewString(std::move(text));
    }
    record->SetMember(to, std::move(value));
    ++stored;
    return true;
  }
  void EndRecord() {
    // One member more than this record: the signer filter marks every entry it keeps, and a
    // full vector would double.
    lastCount = record->MemberNames().size() + 1;
    // Records of an index carry the same names: the record before, already in the result,
    // lends them when they match.
    const std::vector<SuperObjectPtr>& items = result->Items();
    if (items.size() > 1) record->ShareMemberNamesWith(*items[items.size() - 2]);
    record.reset();
  }
};

struct DocForm {
  static constexpr bool kTrimValues = true;
  static constexpr bool kCrEndsLine = false;
  static constexpr int64_t kFirstReported = 0;

  JsonDoc result = JsonDoc::NewArray();
  JsonDoc record;
  bool open = false;
  size_t lastCount = 0;  // records of an index look alike: room for as many members as the last

  bool HasRecord() const { return open; }
  void StartRecord() {
    record = JsonDoc::NewObject();
    record.Reserve(lastCount);
    open = true;
  }
  void Store(std::string_view key, std::string_view value) {
    if (IsIntegerField(key)) {
      if (std::optional<int64_t> number = ParseInt64(value))
        record.Set(key, Variant::Int64(*number));
      else
        record.Delete(key);
      return;
    }
    record.Set(key, Variant::Text(std::string(value)));
  }
  void SetText(std::string_view key, std::string_view value) { record.Set(key, Variant::Text(std::string(value))); }
  void SetNull(std::string_view key) { record.Set(key, Variant::Null()); }
  bool CopyText(std::string_view from, std::string_view to, bool nonEmpty) {
    const Variant* value = record.Find(from);
    if (!value || value->IsNull()) return false;
    Variant copy = value->Kind() == VariantKind::Text ? *value : Variant::Text(value->ToText());
    if (nonEmpty && copy.TextValue().empty()) return false;
    record.Set(to, std::move(copy));
    return true;
  }
  void EndRecord() {
    lastCount = record.Count();
    // Records of an index carry the same names: the record before lends them when they match.
    if (result.Count() > 0) record.ShareNamesWith(result.Values().back().Doc());
    result.Add(Variant::Document(std::move(record)));
    record = JsonDoc();
    open = false;
  }
};

template <class Form>
class IndexReader {
 public:
  IndexReader(std::string_view repoName, std::string_view repoUrl, std::string_view lang)
      : repoName_(repoName), repoUrl_(repoUrl), lang_(lang) {}

  void Read(std::string_view data, ProgressNotification* progress) {
    data = data.substr(0, data.find('\0'));
    Finishing(progress, [&] {
      Start(data.size(), progress);
      Feed(data, 0);
    });
  }

  // The file is read a megabyte at a time and each piece is cut after an empty line: there a
  // record has ended and a line starts, as when the whole text is read at once.
  void ReadFile(const std::string& fileName, uint64_t maxSize, ProgressNotification* progress) {
    Finishing(progress, [&] {
      FileReader file(fileName, maxSize);
      Start(file.Size(), progress);
      std::string buffer;
      uint64_t offset = 0;
      for (bool more = true; more;) {
        more = file.ReadAppend(buffer, kMegabyte) > 0;
        size_t cut = buffer.size();
        if (more) {
          cut = buffer.rfind("\n\n");
          if (cut == std::string::npos) continue;  // a record longer than the piece
          cut += 2;
        }
        std::string_view piece(buffer.data(), cut);
        size_t nul = piece.find('\0');
        if (!Feed(piece.substr(0, nul), offset) || nul != std::string_view::npos) break;
        buffer.erase(0, cut);
        offset += cut;
      }
    });
  }

  Form form;

 private:
  template <typename Work>
  static void Finishing(ProgressNotification* progress, const Work& work) {
    try {
      work();
    } catch (...) {
      if (progress) progress->Finish();
      throw;
    }
    if (progress) progress->Finish();
  }

  void Start(uint64_t size, ProgressNotification* progress) {
    progress_ = progress;
    lastReported_ = Form::kFirstReported;
    if (progress) progress->Progress(0, static_cast<int64_t>(size / kMegabyte));
  }

  // Reads the records of `data`, which starts at `offset` of the whole text; false when a line
  // that is no control line ended the reading.
  bool Feed(std::string_view data, uint64_t offset) {
    size_t position = 0;
    bool complete = true;
    for (;;) {
      if (progress_) {
        auto megabytes = static_cast<int64_t>((offset + position) / kMegabyte);
        if (megabytes != lastReported_) {
          progress_->Progress(megabytes, -1);
          lastReported_ = megabytes;
          if (progress_->GetCanceled()) throw EPelkUserCanceled();
        }
      }
      ControlToken token = Tokenize(data, position, Form::kCrEndsLine);
      if (token.kind == ControlTokenKind::EndOfText) break;
      if (token.kind == ControlTokenKind::SyntaxError) {
        complete = false;
        break;
      }
      switch (token.kind) {
        case ControlTokenKind::Field:
          StorePending();
          key_.assign(data.substr(token.keyStart, token.keyEnd - token.keyStart));
          value_.assign(data.substr(token.valueStart, token.valueEnd - token.valueStart));
          break;
        case ControlTokenKind::Continuation:
          if (!key_.empty()) {
            value_ += '\n';
            value_.append(data.substr(token.valueStart, token.valueEnd - token.valueStart));
          }
          break;
        case ControlTokenKind::EndOfRecord:
          StorePending();
          CloseRecord();
          break;
        default:
          break;
      }
      position = token.next;
    }
    StorePending();
    CloseRecord();
    return complete;
  }

  void StorePending() {
    if (key_.empty()) return;
    if (!form.HasRecord()) form.StartRecord();
    form.Store(key_, Form::kTrimValues ? TrimAscii(value_) : std::string_view(value_));
    key_.clear();
  }

  void CloseRecord() {
    if (!form.HasRecord()) return;
    if (!repoName_.empty()) form.SetText("_repo", repoName_);
    if (!repoUrl_.empty()) form.SetText("_repo_url", repoUrl_);
    if (!lang_.empty() && !form.CopyText("description_" + std::string(lang_), "_localized_description", true) &&
        !form.CopyText("description", "_localized_description", false))
      form.SetNull("_localized_description");
    form.EndRecord();
  }

  std::string_view repoName_, repoUrl_, lang_;
  ProgressNotification* progress_ = nullptr;
  int64_t lastReported_ = 0;
  std::string key_;
  std::string value_;
};

}  // namespace

ControlToken ParseControlLine(std::string_view text, size_t position) { return Tokenize(text, position, true); }

ControlToken ParseControlLineLf(std::string_view text, size_t position) { return Tokenize(text, position, false); }

SuperObjectPtr PackagesIndexToSuperArray(std::string_view data, std::string_view repoName, std::string_view repoUrl,
                                         std::string_view lang, ProgressNotification* progress) {
  IndexReader<SuperForm> reader(repoName, repoUrl, lang);
  reader.Read(data, progress);
  return reader.form.result;
}

SuperObjectPtr PackagesIndexFileToSuperArray(const std::string& fileName, uint64_t maxSize, std::string_view repoName,
                                             std::string_view repoUrl, std::string_view lang,
                                             ProgressNotification* progress) {
  IndexReader<SuperForm> reader(repoName, repoUrl, lang);
  reader.ReadFile(fileName, maxSize, progress);
  return reader.form.result;
}

JsonDoc PackagesIndexFileToDocArray(const std::string& fileName, uint64_t maxSize, std::string_view repoName,
                                    std::string_view repoUrl, std::string_view lang, ProgressNotification* progress) {
  IndexReader<DocForm> reader(repoName, repoUrl, lang);
  reader.ReadFile(fileName, maxSize, progress);
  return std::move(reader.form.result);
}

JsonDoc PackagesIndexToDocArray(std::string_view data, std::string_view repoName, std::string_view repoUrl,
                                std::string_view lang, ProgressNotification* progress) {
  IndexReader<DocForm> reader(repoName, repoUrl, lang);
  reader.Read(data, progress);
  return std::move(reader.form.result);
}

std::string FormatControlField(std::string_view key, std::string_view value) {
  if (key.empty() || IsBlank(key.front()) || key.front() == '#' || key.find_first_of(":\r\n") != std::string_view::npos)
    throw EPelkException("Invalid control field name: " + std::string(key));
  std::string line(key);
  if (line.size() < 18) line.append(18 - line.size(), ' ');
  line += ": ";
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n') ++i;
      line += "\n ";
    } else {
      line += c;
    }
  }
  line += '\n';
  return line;
}

std::string BuildControlText(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string text;
  for (const auto& [key, value] : fields) text += FormatControlField(key, value);
  return std::string(TrimAscii(text));
}

}  // namespace rz::packages
