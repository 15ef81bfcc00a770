// The peer cache's settings record read from and written to JSON ("peercache_settings").
#include <simdjson.h>

#include <array>
#include <functional>

#include "common/json_text.h"
#include "common/settings.h"

namespace rz {
namespace {

// A name's position is its bit in Options, from bit 0 for the first, so this order fixes what
// stored numbers mean.
constexpr std::array<std::string_view, 11> kOptionNames = {
    "pcoCacheTempSubFolders", "pcoUseFirstResponse", "pcoBroadcastNotAlone", "pcoTryLastPeer",
    "pcoTryAllPeers",         "pcoNoServer",         "pcoHttpReprDigest",    "pcoNoBanIP",
    "pcoSelfSignedHttps",     "pcoVerboseLog",       "pcoHttpDirect"};

// One member: how to read it from JSON (false on a wrong type) and how to write it.
struct Member {
  std::string_view name;
  // Returns false on a wrong type and then leaves the field as it was.
  std::function<bool(PeerCacheSettings&, simdjson::dom::element)> read;
  std::function<void(const PeerCacheSettings&, JsonObjectWriter&)> write;
};

template <class Field>
Member IntegerMember(std::string_view name, Field PeerCacheSettings::*field) {
  return {name,
          [field](PeerCacheSettings& s, simdjson::dom::element value) {
            int64_t number = 0;
            if (value.get_int64().get(number) != simdjson::SUCCESS) return false;
            s.*field = static_cast<Field>(number);
            return true;
          },
          [name, field](const PeerCacheSettings& s, JsonObjectWriter& json) { json.Add(name, s.*field); }};
}

// Copies the text out of the parser's buffer, which is freed when LoadFromJson returns.
Member TextMember(std::string_view name, std::string PeerCacheSettings::*field) {
  return {name,
          [field](PeerCacheSettings& s, simdjson::dom::element value) {
            std::string_view text;
            if (value.get_string().get(text) != simdjson::SUCCESS) return false;
            s.*field = std::string(text);
            return true;
          },
          [name, field](const PeerCacheSettings& s, JsonObjectWriter& json) { json.Add(name, s.*field); }};
}

// Options: a number (the set's bits) or an array of option names.
bool ReadOptions(PeerCacheSettings& s, simdjson::dom::element value) {
  int64_t bits = 0;
  if (value.get_int64().get(bits) == simdjson::SUCCESS) {
    // A number sets every option at once; the cast keeps its low 32 bits.
    s.Options = static_cast<uint32_t>(bits);
    return true;
  }
  simdjson::dom::array names;
  if (value.get_array().get(names) != simdjson::SUCCESS) return false;
  uint32_t options = 0;
  for (simdjson::dom::element item : names) {
    std::string_view name;
    if (item.get_string().get(name) != simdjson::SUCCESS) return false;
    // An unknown name is skipped, but any item that is not a string fails the whole read. Example:
    // ["pcoTryLastPeer", "pcoNoBanIP"] sets bits 3 and 7, giving 136.
    for (size_t i = 0; i < kOptionNames.size(); ++i)
      if (kOptionNames[i] == name) options |= uint32_t{1} << i;
  }
  s.Options = options;
  return true;
}

void WriteOptions(const PeerCacheSettings& s, JsonObjectWriter& json) {
  std::vector<std::string> names;
  // Options are written as names, not as a number, and only the named bits are looked at.
  for (size_t i = 0; i < kOptionNames.size(); ++i)
    if (s.Options & (uint32_t{1} << i)) names.emplace_back(kOptionNames[i]);
  json.Add("Options", names);
}

const std::vector<Member>& Members() {
  using S = PeerCacheSettings;
  // Built once on first use; its order is the order in which ToJson writes the members.
  static const std::vector<Member> members = {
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
  };
  return members;
}

}  // namespace

bool PeerCacheSettings::LoadFromJson(std::string_view json) {
  simdjson::dom::parser parser;
  simdjson::dom::object object;
  // The padded copy gives simdjson the padding it reads past the end. Anything but a JSON object
  // fails here and changes nothing.
  if (parser.parse(simdjson::padded_string(json)).get_object().get(object) != simdjson::SUCCESS) return false;
  // Read into a copy so that a wrong member leaves every setting as it was.
  PeerCacheSettings updated = *this;
  // Keys with no Member are skipped, and a repeated key is read again, so its last value wins.
  for (auto [key, value] : object) {
    for (const Member& member : Members())
      if (member.name == key && !member.read(updated, value)) return false;
  }
  *this = std::move(updated);
  return true;
}

std::string PeerCacheSettings::ToJson() const {
  JsonObjectWriter json;
  // Every member is written, in the table's order, whether or not it was ever loaded or set.
  for (const Member& member : Members()) member.write(*this, json);
  return json.Text();
}

}  // namespace rz
