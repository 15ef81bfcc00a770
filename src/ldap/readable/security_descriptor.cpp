// Binary self-relative security descriptors written as SDDL text, every offset and length
// checked against the value's bounds.
#include "ldap/readable/security_descriptor.h"

#include <cstdint>

#include "common/byte_order.h"
#include "common/text/encoding.h"
#include "common/windows_ids.h"

namespace rz::ldap {
namespace {

// Pairs an SDDL two-letter code with the SID text it stands for.
struct Alias {
  std::string_view code;
  std::string_view sid;
};

// Entries are matched against the SID text, so SddlSid writes the code in place of any SID listed
// here.
constexpr Alias kWellKnownSids[] = {
    {"WD", "S-1-1-0"},      {"CO", "S-1-3-0"},      {"CG", "S-1-3-1"},      {"OW", "S-1-3-4"},
    {"NU", "S-1-5-2"},      {"IU", "S-1-5-4"},      {"SU", "S-1-5-6"},      {"AN", "S-1-5-7"},
    {"ED", "S-1-5-9"},      {"PS", "S-1-5-10"},     {"AU", "S-1-5-11"},     {"RC", "S-1-5-12"},
    {"SY", "S-1-5-18"},     {"LS", "S-1-5-19"},     {"NS", "S-1-5-20"},     {"WR", "S-1-5-33"},
    {"BA", "S-1-5-32-544"}, {"BU", "S-1-5-32-545"}, {"BG", "S-1-5-32-546"}, {"PU", "S-1-5-32-547"},
    {"AO", "S-1-5-32-548"}, {"SO", "S-1-5-32-549"}, {"PO", "S-1-5-32-550"}, {"BO", "S-1-5-32-551"},
    {"RE", "S-1-5-32-552"}, {"RU", "S-1-5-32-554"}, {"RD", "S-1-5-32-555"}, {"NO", "S-1-5-32-556"},
    {"MU", "S-1-5-32-558"}, {"LU", "S-1-5-32-559"}, {"IS", "S-1-5-32-568"}, {"CY", "S-1-5-32-569"},
    {"ER", "S-1-5-32-573"}, {"CD", "S-1-5-32-574"}, {"RA", "S-1-5-32-575"}, {"ES", "S-1-5-32-576"},
    {"MS", "S-1-5-32-577"}, {"HA", "S-1-5-32-578"}, {"AA", "S-1-5-32-579"}, {"RM", "S-1-5-32-580"},
    {"LW", "S-1-16-4096"},  {"ME", "S-1-16-8192"},  {"MP", "S-1-16-8448"},  {"HI", "S-1-16-12288"},
    {"SI", "S-1-16-16384"},
};

// Relative identifiers of the domain (the forest root's are taken from the same domain SID).
constexpr std::pair<std::string_view, uint32_t> kDomainRids[] = {
    {"RO", 498}, {"LA", 500}, {"LG", 501}, {"DA", 512}, {"DU", 513}, {"DG", 514}, {"DC", 515}, {"DD", 516}, {"CA", 517},
    {"SA", 518}, {"EA", 519}, {"PA", 520}, {"CN", 522}, {"AP", 525}, {"KA", 526}, {"EK", 527}, {"RS", 553},
};

// Pairs a code with the bits it stands for; for ACE types, the field holds a whole type value.
struct Flag {
  std::string_view code;
  uint32_t bits;
};

// A type byte is matched by equality; a type absent here is written as 0x and two hex digits.
constexpr Flag kAceTypes[] = {
    {"A", 0x0},  {"D", 0x1},  {"AU", 0x2}, {"AL", 0x3}, {"OA", 0x5},  {"OD", 0x6},  {"OU", 0x7},  {"OL", 0x8},
    {"XA", 0x9}, {"XD", 0xA}, {"ZA", 0xB}, {"XU", 0xD}, {"ML", 0x11}, {"RA", 0x12}, {"SP", 0x13},
};

// Any flag bit outside this table makes FlagCodes fail, and with it the whole ACE and descriptor.
constexpr Flag kAceFlags[] = {
    {"OI", 0x01}, {"CI", 0x02}, {"NP", 0x04}, {"IO", 0x08}, {"ID", 0x10}, {"SA", 0x40}, {"FA", 0x80},
};

// Codes are written in table order, so a mask of 0x30 becomes RPWP.
constexpr Flag kRights[] = {
    {"RP", 0x10}, {"WP", 0x20},       {"CR", 0x100},      {"CC", 0x1},        {"DC", 0x2},        {"LC", 0x4},
    {"LO", 0x80}, {"RC", 0x20000},    {"WO", 0x80000},    {"WD", 0x40000},    {"SD", 0x10000},    {"DT", 0x40},
    {"SW", 0x8},  {"GA", 0x10000000}, {"GR", 0x80000000}, {"GW", 0x40000000}, {"GX", 0x20000000},
};

// Codes of every set bit; nothing when a bit has no code.
template <size_t N>
std::optional<std::string> FlagCodes(const Flag (&table)[N], uint32_t bits) {
  // Each matched bit is cleared, so whatever is left at the end is exactly the bits no entry
  // covers. For example, 0x210 against kRights leaves 0x200, and the call fails.
  std::string codes;
  for (const Flag& flag : table) {
    if (bits & flag.bits) {
      codes += flag.code;
      bits &= ~flag.bits;
    }
  }
  if (bits) return std::nullopt;
  return codes;
}

// These types carry a flags word and up to two GUIDs after the access mask, before the SID.
bool IsObjectAce(uint8_t type) {
  return (type >= 0x5 && type <= 0x8) || type == 0xB || type == 0xC || type == 0xF || type == 0x10;
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  // The check is written as count <= size - at so that at + count cannot overflow.
  bool Has(size_t at, size_t count) const { return at <= bytes_.size() && count <= bytes_.size() - at; }
  uint8_t U8(size_t at) const { return static_cast<uint8_t>(bytes_[at]); }
  // Callers check with Has first; a field that still does not fit reads as zero, never past the end.
  uint16_t U16(size_t at) const { return LittleEndianAt<uint16_t>(bytes_, at).value_or(0); }
  uint32_t U32(size_t at) const { return LittleEndianAt<uint32_t>(bytes_, at).value_or(0); }
  // Callers check with Has first, since substr throws when `at` lies past the end.
  std::string_view Bytes(size_t at, size_t count) const { return bytes_.substr(at, count); }
  // The binary SID at `at` within the first `limit` bytes, nothing when it does not fit.
  std::optional<std::string_view> Sid(size_t at, size_t limit) const {
    // A SID is 8 header bytes plus 4 per sub-authority, with the count read from the byte at at +
    // 1. Counts above 15 are refused, so the largest SID is 68 bytes. `limit` keeps an ACE's SID
    // inside that ACE.
    if (at + 8 > limit || !Has(at, 8)) return std::nullopt;
    const size_t size = 8 + 4 * size_t{U8(at + 1)};
    if (U8(at + 1) > 15 || at + size > limit || !Has(at, size)) return std::nullopt;
    return Bytes(at, size);
  }

 private:
  std::string_view bytes_;
};

// The namer's name is preferred. Without a namer, or when it gives nothing, the lower-case GUID
// text is used.
std::string GuidText(std::string_view guid, const GuidNamer& namer) {
  if (namer)
    if (auto name = namer(guid)) return std::move(*name);
  return SddlGuidText(guid);
}

std::optional<std::string> Ace(const Reader& reader, size_t at, size_t end, std::string_view domainSid,
                               const GuidNamer& namer) {
  // Acl has already checked that the 4-byte ACE header (type, flags, size) fits.
  const uint8_t type = reader.U8(at);
  const uint8_t flags = reader.U8(at + 1);
  std::string text = "(";
  bool known = false;
  for (const Flag& ace : kAceTypes)
    if (ace.bits == type) text += ace.code, known = true;
  if (!known) {
    text += "0x";
    AppendHexByte(text, type, HexCase::Lower);
  }
  // Unlike the type and the rights, an unknown flag bit has no hex fallback: the ACE fails.
  auto flagCodes = FlagCodes(kAceFlags, flags);
  if (!flagCodes) return std::nullopt;
  text += ";" + *flagCodes + ";";
  size_t body = at + 4;
  if (body + 4 > end) return std::nullopt;
  const uint32_t mask = reader.U32(body);
  body += 4;
  // A mask with any bit outside kRights is written whole in hex rather than as partial codes.
  if (auto rights = FlagCodes(kRights, mask)) {
    text += *rights;
  } else {
    text += "0x";
    AppendHexNumber(text, mask, HexCase::Lower);
  }
  std::string object, inherited;
  if (IsObjectAce(type)) {
    if (body + 4 > end) return std::nullopt;
    // Bit 1 of this word means the object-type GUID follows, and bit 2 the inherited-object-type
    // GUID. They come in that order, 16 bytes each, and an absent one leaves its field empty.
    const uint32_t present = reader.U32(body);
    body += 4;
    for (auto [bit, target] : {std::pair{1u, &object}, {2u, &inherited}}) {
      if (!(present & bit)) continue;
      if (body + 16 > end) return std::nullopt;
      *target = GuidText(reader.Bytes(body, 16), namer);
      body += 16;
    }
  }
  const auto sid = reader.Sid(body, end);
  if (!sid) return std::nullopt;
  // The output has six SDDL fields: type, flags, rights, object GUID, inherited GUID and account
  // SID.
  text += ";" + object + ";" + inherited + ";" + SddlSid(*sid, domainSid) + ")";
  return text;
}

// "P", "AR", "AI" from the control bits of this ACL, then every ACE.
std::optional<std::string> Acl(const Reader& reader, size_t at, uint16_t control, int shift, std::string_view domainSid,
                               const GuidNamer& namer) {
  std::string text;
  // Shift 0 reads the DACL's bits, and shift 1 doubles each mask for the SACL's; for example,
  // 0x1000 becomes 0x2000.
  if (control & (0x1000 << shift)) text += "P";
  if (control & (0x100 << shift)) text += "AR";
  if (control & (0x400 << shift)) text += "AI";
  if (!reader.Has(at, 8)) return std::nullopt;
  // Only the size at byte 2 and the count at byte 4 of the 8-byte ACL header are read.
  const size_t size = reader.U16(at + 2), count = reader.U16(at + 4);
  if (size < 8 || !reader.Has(at, size)) return std::nullopt;
  const size_t end = at + size;
  size_t ace = at + 8;
  // Exactly `count` ACEs are read, each bounded by its own size and by the ACL's end. Bytes after
  // the last ACE are ignored, and any ACE that fails makes the whole ACL fail.
  for (size_t i = 0; i < count; ++i) {
    if (ace + 4 > end) return std::nullopt;
    const size_t aceSize = reader.U16(ace + 2);
    if (aceSize < 8 || ace + aceSize > end) return std::nullopt;
    auto written = Ace(reader, ace, ace + aceSize, domainSid, namer);
    if (!written) return std::nullopt;
    text += *written;
    ace += aceSize;
  }
  return text;
}

}  // namespace

std::string SddlGuidText(std::string_view guid) {
  const auto bytes = GuidFromBytes(guid);
  // The result is empty when GuidFromBytes gives nothing.
  return bytes ? GuidToText(*bytes, GuidStyle::Lower) : std::string();
}

std::string SddlSid(std::string_view sid, std::string_view domainSid) {
  // A SID that does not parse becomes empty text, which matches no alias and skips the domain
  // check.
  std::string text = SidToText(sid).value_or(std::string());
  for (const Alias& alias : kWellKnownSids)
    if (alias.sid == text) return std::string(alias.code);
  if (!domainSid.empty() && !text.empty()) {
    const std::string domain = SidToText(domainSid).value_or(std::string()) + "-";
    // domain.size() > 1 rules out a domain SID that did not parse, which leaves just "-". The SID
    // must be the domain SID plus exactly one more component. For example, with domain
    // S-1-5-21-1-2-3, S-1-5-21-1-2-3-512 becomes DA, while S-1-5-21-1-2-3-512-1 stays as text.
    if (domain.size() > 1 && text.starts_with(domain) && text.find('-', domain.size()) == std::string::npos) {
      const std::string_view rid = std::string_view(text).substr(domain.size());
      for (const auto& [code, known] : kDomainRids)
        if (rid == std::to_string(known)) return std::string(code);
    }
  }
  return text;
}

std::optional<std::string> SecurityDescriptorToSddl(std::string_view descriptor, std::string_view domainSid,
                                                    const GuidNamer& namer) {
  const Reader reader(descriptor);
  // The fixed header is 20 bytes: revision 1, the control word at byte 2, and four 32-bit offsets
  // for owner, group, SACL and DACL.
  if (!reader.Has(0, 20) || reader.U8(0) != 1) return std::nullopt;
  const uint16_t control = reader.U16(2);
  if (!(control & 0x8000)) return std::nullopt;  // only the self-relative form carries offsets
  const uint32_t owner = reader.U32(4), group = reader.U32(8), sacl = reader.U32(12), dacl = reader.U32(16);
  std::string text;
  // An offset of 0 leaves that part out. The owner and group SIDs are bounded only by the whole
  // descriptor.
  for (auto [offset, prefix] : {std::pair{owner, "O:"}, {group, "G:"}}) {
    if (!offset) continue;
    const auto sid = reader.Sid(offset, descriptor.size());
    if (!sid) return std::nullopt;
    text += prefix + SddlSid(*sid, domainSid);
  }
  // A list is written only when its control bit (0x4 for the DACL, 0x10 for the SACL) is set and
  // its offset is nonzero. The output order is always O, G, D, S, whatever the order in the bytes.
  if ((control & 0x4) && dacl) {
    auto acl = Acl(reader, dacl, control, 0, domainSid, namer);
    if (!acl) return std::nullopt;
    text += "D:" + *acl;
  }
  if ((control & 0x10) && sacl) {
    auto acl = Acl(reader, sacl, control, 1, domainSid, namer);
    if (!acl) return std::nullopt;
    text += "S:" + *acl;
  }
  // Any part that fails makes the whole result nothing, and AttributeValueMakeReadable then falls
  // back to TextOrHex.
  return text;
}

}  // namespace rz::ldap
