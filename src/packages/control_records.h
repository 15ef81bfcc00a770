// Control records ("key: value" lines, continuation lines, records apart by empty lines): the
// line tokenizers, the package index readers for both JSON object models, and the writer's layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/values/json_doc.h"
#include "common/values/super_object.h"

namespace rz {
class ProgressNotification;
}  // namespace rz

namespace rz::packages {

enum class ControlTokenKind : int {
  EndOfRecord = 0,   // one or more line ends
  Comment = 1,       // a line starting with "#"
  Field = 2,         // key: value
  Continuation = 3,  // a line starting with a blank
  EndOfText = 4,
  SyntaxError = 5,   // a line without ":"
};

// One line of control text. Positions index the text; `next` is where the following token starts.
struct ControlToken {
  ControlTokenKind kind = ControlTokenKind::EndOfText;
  size_t next = 0;
  size_t keyStart = 0, keyEnd = 0;      // Field
  size_t valueStart = 0, valueEnd = 0;  // Field and Continuation
};

// Lines end at LF, at CR, or at a CR LF pair (one line end). The text ends at its end or at a NUL.
ControlToken ParseControlLine(std::string_view text, size_t position);
// Lines end at LF; a CR before the LF is no part of the line, and a CR LF alone is an empty line.
ControlToken ParseControlLineLf(std::string_view text, size_t position);

// Every record of an index as an object, in text order. "size" and "installed_size" become
// integers (dropped when they are not); every record with a field gets "_repo" and "_repo_url"
// when those are given and "_localized_description" when lang is. Progress is reported per
// megabyte; a cancel raises EPelkUserCanceled after Finish, which is called in every case.
// Values are stored as they are written.
SuperObjectPtr PackagesIndexToSuperArray(std::string_view data, std::string_view repoName, std::string_view repoUrl,
                                         std::string_view lang, ProgressNotification* progress);
// The same into a JSON document array; each value is trimmed of blanks and line ends.
JsonDoc PackagesIndexToDocArray(std::string_view data, std::string_view repoName, std::string_view repoUrl,
                                std::string_view lang, ProgressNotification* progress);

// The same, read from a regular file of at most maxSize bytes (FileToString's rules) a piece at a
// time, so that the whole text is never held at once.
SuperObjectPtr PackagesIndexFileToSuperArray(const std::string& fileName, uint64_t maxSize, std::string_view repoName,
                                             std::string_view repoUrl, std::string_view lang,
                                             ProgressNotification* progress);
JsonDoc PackagesIndexFileToDocArray(const std::string& fileName, uint64_t maxSize, std::string_view repoName,
                                    std::string_view repoUrl, std::string_view lang, ProgressNotification* progress);

// One field line as the control-text writer lays it out: the key padded to 18 characters, ": ",
// the value with every line end made LF followed by one blank, and LF. Raises for a key that a
// reader would not read back as the same key (empty, holding ":" or a line end, starting with a
// blank or "#").
std::string FormatControlField(std::string_view key, std::string_view value);
// The fields in order, the whole text trimmed of leading and trailing blanks and line ends.
std::string BuildControlText(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace rz::packages
