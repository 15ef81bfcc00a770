// Windows executables (PE files): their properties, and a text kept in their certificate area.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rz::system {

// Where the bytes of a PE image come from: a file read in pieces, or a buffer.
class PeSource {
 public:
  virtual ~PeSource() = default;
  virtual uint64_t Size() const = 0;
  // Exactly `size` bytes at `offset`, or nothing when they are not all there.
  virtual std::optional<std::string> Read(uint64_t offset, size_t size) const = 0;
};

class PeBuffer : public PeSource {
 public:
  explicit PeBuffer(std::string_view data) : data_(data) {}
  uint64_t Size() const override { return data_.size(); }
  std::optional<std::string> Read(uint64_t offset, size_t size) const override;

 private:
  std::string_view data_;
};

struct PeProperties {
  uint64_t fileSize = 0;
  std::string fileVersion;  // the fixed version "a.b.c.d", empty without version information
  bool isWin64 = false;
  std::string arch;
  std::vector<std::pair<std::string, std::string>> strings;  // the version-information texts, in order
};

// The headers and sections that every reader needs.
struct PeLayout {
  uint16_t machine = 0;
  bool pe32Plus = false;
  uint64_t checksumOffset = 0;       // file offset of the optional header's checksum
  uint64_t certDirectoryOffset = 0;  // file offset of the certificate table's directory entry
  uint32_t certOffset = 0, certSize = 0;  // the certificate table (a file offset, not an RVA)
  uint32_t resourceRva = 0, resourceSize = 0;
  struct Section {
    uint32_t rva, virtualSize, fileOffset, rawSize;
  };
  std::vector<Section> sections;
};

// Nothing when the bytes are not a PE image.
std::optional<PeLayout> TryReadPeLayout(const PeSource& source);
std::optional<PeProperties> TryReadPeProperties(const PeSource& source);
// The same for a file, read only where the headers point (a regular file; nothing otherwise).
std::optional<PeProperties> TryReadPePropertiesFromFile(const std::string& fileName);

// "~0" stands for a NUL byte and "~~" for "~"; any other "~" stays as it is.
std::string DecodeStuffEscapes(std::string_view text);

inline constexpr size_t kMaxStuffBytes = 60000;

// The stuffed text of a signed executable's certificate area, empty when there is none.
std::string ReadExeStuff(const PeSource& source);
std::string ReadExeStuffFromFile(const std::string& fileName);

// Copies the signed executable `fileName` to `stuffedFileName` with `text` after a dummy
// certificate at the end of its certificate area; the target is removed when anything fails.
// Throws EPelkException with the reason.
void StuffExeCertificate(const std::string& fileName, const std::string& stuffedFileName, std::string_view text);

}  // namespace rz::system
