// The PEM block scanner.
#include "crypto/pem_blocks.h"

#include <algorithm>

#include "common/text/encoding.h"

namespace rz::crypto {
namespace {

constexpr std::string_view kBeginLine = "-----BEGIN ", kEndLine = "-----END ", kDashes = "-----";

// The label of a begin or end line whose label starts at `at`, and where the line's closing
// dashes end; nothing when no such line starts there.
struct LineLabel {
  std::string_view label;
  size_t end = 0;
};

std::optional<LineLabel> LabelAt(std::string_view text, size_t at) {
  const std::string_view window = text.substr(at, std::min(kLongestPemLabel + kDashes.size(), text.size() - at));
  const size_t dashes = window.find(kDashes);
  if (dashes == std::string_view::npos || dashes == 0 || dashes > kLongestPemLabel) return std::nullopt;
  const std::string_view label = window.substr(0, dashes);
  if (!std::all_of(label.begin(), label.end(), [](char c) { return c >= ' ' && c <= '~'; })) return std::nullopt;
  return LineLabel{label, at + dashes + kDashes.size()};
}

// A begin line: where it starts, its label and where its closing dashes end.
struct BeginLine {
  size_t at = 0;
  std::string_view label;
  size_t end = 0;
};

// The first begin line that starts in [from, to).
std::optional<BeginLine> NextBeginLine(std::string_view text, size_t from, size_t to = std::string_view::npos) {
  const std::string_view searched = text.substr(0, to);
  for (size_t at = from; (at = searched.find(kBeginLine, at)) != std::string_view::npos; at += kBeginLine.size())
    if (std::optional<LineLabel> label = LabelAt(text, at + kBeginLine.size()))
      return BeginLine{at, label->label, label->end};
  return std::nullopt;
}

std::string BeginLineText(std::string_view label) {
  return std::string(kBeginLine).append(label).append(kDashes);
}

}  // namespace

bool PemBlock::IsPrivateKey() const { return label.ends_with("PRIVATE KEY"); }

bool PemBlock::HasHeaders() const { return body.find(':') != std::string_view::npos; }

std::optional<std::string> PemBlock::Der() const {
  std::string_view base64 = body;
  if (HasHeaders()) {
    // The headers end at the first empty line, whichever line ends the text uses.
    const size_t lf = body.find("\n\n"), crlf = body.find("\n\r\n");
    const size_t blank = std::min(lf, crlf);
    if (blank == std::string_view::npos) return std::nullopt;
    base64 = body.substr(blank + (blank == crlf ? 3 : 2));
  }
  return Base64Decode(base64);
}

PemScan ScanPem(std::string_view text) {
  PemScan scan;
  for (std::optional<BeginLine> begin = NextBeginLine(text, 0); begin;) {
    const size_t bodyAt = begin->end;
    // The first end line closes the block, as OpenSSL reads it: a block is never nested.
    const size_t endAt = text.find(kEndLine, bodyAt);
    if (endAt == std::string_view::npos) {
      scan.fault = "The PEM block \"" + BeginLineText(begin->label) + "\" has no end line";
      break;
    }
    // A begin line before it means this block lost its end line: the end line found is the next
    // block's, and closing this one there would swallow that block and break both.
    if (const std::optional<BeginLine> next = NextBeginLine(text, bodyAt, endAt)) {
      scan.fault = "The PEM block \"" + BeginLineText(begin->label) + "\" has no end line before \"" +
                   BeginLineText(next->label) + "\"";
      break;
    }
    const std::optional<LineLabel> end = LabelAt(text, endAt + kEndLine.size());
    if (!end || end->label != begin->label) {
      scan.fault = "The PEM block \"" + BeginLineText(begin->label) + "\" is not closed by \"-----END " +
                   std::string(begin->label) + "-----\"";
      break;
    }
    scan.blocks.push_back(
        {begin->label, text.substr(begin->at, end->end - begin->at), text.substr(bodyAt, endAt - bodyAt)});
    begin = NextBeginLine(text, end->end);
  }
  return scan;
}

std::vector<PemBlock> PemBlocks(std::string_view text) {
  PemScan scan = ScanPem(text);
  if (!scan.fault.empty()) throw EPEMFile(scan.fault);
  return std::move(scan.blocks);
}

bool HasPemBeginLine(std::string_view text) { return NextBeginLine(text, 0).has_value(); }

}  // namespace rz::crypto
