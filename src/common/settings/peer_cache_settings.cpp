// The peer cache's settings record read from and written to JSON ("peercache_settings").
#include <array>
#include <functional>

#include "common/fork_safety.h"
#include "common/settings/settings.h"
#include "common/values/json_doc.h"

namespace rz {
namespace {

// Index i of each name is its bit in Options, in the same order as PeerCacheOption, so
// "pcoNoServer" at index 5 stands for 1 << 5 = 32.
constexpr std::array<std::string_view, 11> kOptionNames = {
    "pcoCacheTempSubFolders", "pcoUseFirstResponse", "pcoBroadcastNotAlone", "pcoTryLastPeer",
    "pcoTryAllPeers",         "pcoNoServer",         "pcoHttpReprDigest",    "pcoNoBanIP",
    "pcoSelfSignedHttps",     "pcoVerboseLog",       "pcoHttpDirect"};

// One member: how to read it from JSON (false on a wrong type) and how to write it.
struct Member {
  std::string_view name;
  // Writes into the record passed in, and returns false, leaving that member as it was, when the
  // JSON value has the wrong type.
  std::function<bool(PeerCacheSettings&, const Variant&)> read;
  std::function<Variant(const PeerCacheSettings&)> write;
};

// Serves every integer field whatever its width: the JSON integer is read as int64 and converted
// to the field's type, and written back as int64.
template <class Field>
Member IntegerMember(std::string_view name, Field PeerCacheSettings::*field) {
  return {name,
          [field](PeerCacheSettings& s, const Variant& value) {
            if (!value.IsInteger()) return false;
            // A value outside the field's range is converted by static_cast, so for the uint32
            // Port only the low 32 bits are kept.
            s.*field = static_cast<Field>(value.AsInt64());
            return true;
          },
          [field](const PeerCacheSettings& s) { return Variant::Int64(s.*field); }};
}

// A string field must be given JSON text; a number or null is refused, not converted.
Member TextMember(std::string_view name, std::string PeerCacheSettings::*field) {
  return {name,
          [field](PeerCacheSettings& s, const Variant& value) {
            if (!value.IsText()) return false;
            s.*field = value.TextValue();
            return true;
          },
          [field](const PeerCacheSettings& s) { return Variant::Text(s.*field); }};
}

// Options: a number (the set's bits) or an array of option names.
bool ReadOptions(PeerCacheSettings& s, const Variant& value) {
  // The integer form stores the set's bits as they are, cut to 32 bits, so bits beyond the eleven
  // names are kept too.
  if (value.IsInteger()) {
    s.Options = static_cast<uint32_t>(value.AsInt64());
    return true;
  }
  // Anything other than an integer or an array, such as an object or text, is refused.
  if (!value.IsDocument() || !value.Doc().IsArray()) return false;
  uint32_t options = 0;
  for (const Variant& item : value.Doc().Values()) {
    // One non-text item refuses the whole array, but an unknown name is skipped:
    // ["pcoTryLastPeer","bogus"] gives 1 << 3 = 8.
    if (!item.IsText()) return false;
    for (size_t i = 0; i < kOptionNames.size(); ++i)
      if (kOptionNames[i] == item.TextValue()) options |= uint32_t{1} << i;
  }
  // The array form replaces the whole set, so bits not named, the defaults among them, are
  // cleared.
  s.Options = options;
  return true;
}

// Always writes the array form: Options 24 (bits 3 and 4) gives
// ["pcoTryLastPeer","pcoTryAllPeers"], and bits beyond the eleven names are dropped.
Variant WriteOptions(const PeerCacheSettings& s) {
  JsonDoc names = JsonDoc::NewArray();
  for (size_t i = 0; i < kOptionNames.size(); ++i)
    if (s.Options & (uint32_t{1} << i)) names.Add(Variant::Text(std::string(kOptionNames[i])));
  return Variant::Document(std::move(names));
}

const std::vector<Member>& Members() {
  using S = PeerCacheSettings;
  static constinit ForkSafeLazy<const std::vector<Member>> members;
  return members.Get([] { return std::vector<Member>{
      IntegerMember("Port", &S::Port),
      {"Options", ReadOptions, WriteOptions},
      TextMember("InterfaceName", &S::InterfaceName),
      TextMember("InterfaceFilter", &S::InterfaceFilter),
      IntegerMember("LimitMBPerSec", &S::LimitMBPerSec),
      IntegerMember("LimitClientCount", &S::LimitClientCount),
      IntegerMember("RejectInstablePeersMin", &S::RejectInstablePeersMin),
      IntegerMember("BroadcastTimeoutMS", &S::BroadcastTimeoutMS),
      IntegerMember("BroadcastMaxResponses", &S::BroadcastMaxResponses),
      IntegerMember("BroadCastDirectMinBytes", &S::BroadCastDirectMinBytes),
      IntegerMember("TryAllPeersCount", &S::TryAllPeersCount),
      IntegerMember("HttpTimeoutMS", &S::HttpTimeoutMS),
      TextMember("CacheTempPath", &S::CacheTempPath),
      IntegerMember("CacheTempMinBytes", &S::CacheTempMinBytes),
      IntegerMember("CacheTempMaxMB", &S::CacheTempMaxMB),
      IntegerMember("CacheTempMaxMin", &S::CacheTempMaxMin),
      TextMember("CachePermPath", &S::CachePermPath),
      IntegerMember("CachePermMinBytes", &S::CachePermMinBytes),
      TextMember("Uuid", &S::Uuid),
  }; });
}

}  // namespace

bool PeerCacheSettings::LoadFromJson(std::string_view json) {
  JsonDoc object;
  // Text that is not JSON, or JSON that is not an object (an array, a number), is refused before
  // anything is read.
  if (!JsonDoc::TryParse(json, object) || !object.IsObject()) return false;
  // Read into a copy so that a wrong member leaves every setting as it was.
  PeerCacheSettings updated = *this;
  // Members the table does not name are ignored. When a name appears twice, each copy is read in
  // turn, so the last one wins.
  for (size_t i = 0; i < object.Count(); ++i) {
    for (const Member& member : Members())
      if (member.name == object.Name(i) && !member.read(updated, object.Value(i))) return false;
  }
  *this = std::move(updated);
  return true;
}

// Writes every member in table order, including empty strings and zero values, so the output
// always holds all nineteen keys.
JsonDoc PeerCacheSettings::ToDoc() const {
  JsonDoc doc = JsonDoc::NewObject();
  for (const Member& member : Members()) doc.AddMember(std::string(member.name), member.write(*this));
  return doc;
}

}  // namespace rz
