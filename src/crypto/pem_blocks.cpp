// The PEM block scanner.
#include "crypto/pem_blocks.h"

#include <algorithm>

#include "common/text/encoding.h"

namespace rz::crypto {
namespace {

constexpr std::string_view kBeginLine = "-----BEGIN ", kEndLine = "-----END ", kDashes = "-----";
constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// One line of the text: where it starts, where its line end (LF) or the text ends, and where the
// next line starts.
struct Line {
  size_t at = 0;
  size_t end = 0;
  size_t next = 0;
};

Line LineAt(std::string_view text, size_t at) {
  const size_t lf = text.find('\n', at);
  if (lf == std::string_view::npos) return {at, text.size(), text.size()};
  return {at, lf, lf + 1};
}

// What OpenSSL drops from the end of every line of a block before it reads the line: blanks, CR and
// the other control characters, and the bytes above ASCII, which its signed `char` compares below
// a space. A marker line followed by these is still one, and a Base64 line still decodes.
bool IsLineTail(char c) { return static_cast<signed char>(c) <= ' '; }

std::string_view WithoutLineTail(std::string_view line) {
  while (!line.empty() && IsLineTail(line.back())) line.remove_suffix(1);
  return line;
}

// The label of a marker line: the whole line is `marker` ("-----BEGIN " or "-----END "), a label
// of printable ASCII and the closing dashes, then only a line tail. Nothing when it is no such line.
std::optional<std::string_view> MarkerLabel(std::string_view line, std::string_view marker) {
  if (!line.starts_with(marker)) return std::nullopt;
  line = WithoutLineTail(line);
  if (line.size() <= marker.size() + kDashes.size() || !line.ends_with(kDashes)) return std::nullopt;
  const std::string_view label = line.substr(marker.size(), line.size() - marker.size() - kDashes.size());
  if (label.size() > kLongestPemLabel ||
      !std::all_of(label.begin(), label.end(), [](char c) { return c >= ' ' && c <= '~'; }))
    return std::nullopt;
  return label;
}

// A begin line: where its marker starts, its label, and where the line after it starts.
struct BeginLine {
  size_t at = 0;
  std::string_view label;
  size_t next = 0;
};

// The first begin line among the lines from `from` (a line's start). A marker counts only at the
// start of its line, as OpenSSL reads it: a line that quotes one after other text is text. OpenSSL
// passes over a UTF-8 byte order mark that opens the first line of its search for a block, which
// is where the text starts or the line after a block's end line.
std::optional<BeginLine> NextBeginLine(std::string_view text, size_t from) {
  for (size_t at = from; at < text.size();) {
    const Line line = LineAt(text, at);
    size_t start = at;
    if (at == from && text.substr(at, line.end - at).starts_with(kUtf8ByteOrderMark))
      start += kUtf8ByteOrderMark.size();
    if (std::optional<std::string_view> label = MarkerLabel(text.substr(start, line.end - start), kBeginLine))
      return BeginLine{start, *label, line.next};
    at = line.next;
  }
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
  // OpenSSL's decoder takes a '-' for the end of the Base64, as where an end line glued to the
  // last line, or indented, begins: what comes after it is no part of the block's bytes.
  base64 = base64.substr(0, base64.find('-'));
  std::string lines;
  lines.reserve(base64.size());
  for (size_t at = 0; at < base64.size();) {
    const Line line = LineAt(base64, at);
    lines.append(WithoutLineTail(base64.substr(at, line.end - at))).push_back('\n');
    at = line.next;
  }
  return Base64Decode(lines);
}

PemScan ScanPem(std::string_view text, PemReader reader) {
  PemScan scan;
  for (std::optional<BeginLine> begin = NextBeginLine(text, 0); begin;) {
    const size_t bodyAt = begin->next;
    // The first line that starts with an end marker closes the block, as OpenSSL reads it: a
    // block is never nested. A begin line before it means, to a reader of every block, that this
    // block lost its end line: the end line ahead is the next block's, and closing this one there
    // would swallow that block.
    std::optional<Line> endLine;
    for (size_t at = bodyAt; at < text.size() && !endLine && scan.fault.empty();) {
      const Line line = LineAt(text, at);
      const std::string_view content = text.substr(at, line.end - at);
      if (content.starts_with(kEndLine))
        endLine = line;
      else if (std::optional<std::string_view> next = MarkerLabel(content, kBeginLine);
               next && reader == PemReader::EveryBlock)
        scan.fault = "The PEM block \"" + BeginLineText(begin->label) + "\" has no end line before \"" +
                     BeginLineText(*next) + "\"";
      at = line.next;
    }
    if (!scan.fault.empty()) break;
    if (!endLine) {
      scan.fault = "The PEM block \"" + BeginLineText(begin->label) + "\" has no end line";
      break;
    }
    const std::optional<std::string_view> endLabel =
        MarkerLabel(text.substr(endLine->at, endLine->end - endLine->at), kEndLine);
    if (endLabel != begin->label) {
      scan.fault = "The PEM block \"" + BeginLineText(begin->label) + "\" is not closed by \"-----END " +
                   std::string(begin->label) + "-----\"";
      break;
    }
    const size_t endDashes = endLine->at + kEndLine.size() + endLabel->size() + kDashes.size();
    scan.blocks.push_back(
        {begin->label, text.substr(begin->at, endDashes - begin->at), text.substr(bodyAt, endLine->at - bodyAt)});
    begin = NextBeginLine(text, endLine->next);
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
