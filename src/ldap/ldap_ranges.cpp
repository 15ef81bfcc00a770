// Completion of the multi-valued attributes a server returns in ranges ("member;range=0-1499"):
// searches gather them while an accumulator exists, and its end asks for the missing ranges.
#include <string>

#include "common/text/ascii.h"
#include "common/text/text_numbers.h"
#include "ldap/ldap_error.h"
#include "ldap/ldap_operations.h"

namespace rz::ldap {
namespace {

// The answer's attribute for `name` with a range option, else the plain one.
const LdapAttribute* RangedAnswer(const LdapResult& entry, std::string_view name) {
  // Every attribute is scanned, and only the part of its name before any ';' is compared with
  // `name`, ignoring ASCII case. The first ranged match is returned at once; a plain match is only
  // kept as a fallback, and the last one wins.
  const LdapAttribute* plain = nullptr;
  const LdapAttributeList& attributes = entry.Attributes();
  for (int i = 0; i < attributes.Count(); ++i) {
    const std::string& candidate = attributes.Item(i).Name();
    const size_t semicolon = candidate.find(';');
    if (!SameTextAscii(std::string_view(candidate).substr(0, semicolon), name)) continue;
    if (semicolon != std::string::npos) return &attributes.Item(i);
    plain = &attributes.Item(i);
  }
  return plain;
}

// The low bound of a ranged attribute name ("member;range=1500-2999" gives 1500).
std::optional<int64_t> RangeStart(std::string_view name) {
  // The option is found ignoring case, and 7 is the length of ";RANGE=". The text up to the first
  // '-' is parsed, so "member;range=1500-*" also gives 1500, and a name without the option gives
  // nothing.
  const size_t option = FindCaselessAscii(name, ";RANGE=");
  if (option == std::string_view::npos) return std::nullopt;
  const std::string_view bounds = name.substr(option + 7);
  return ParseInt64(bounds.substr(0, bounds.find('-')));
}

void AddCounters(LdapResultList& to, const LdapResultList& from) {
  to.elapsedMicroseconds += from.elapsedMicroseconds;
  to.received += from.received;
  to.sent += from.sent;
}

void CopyCounters(LdapResultList& to, const LdapResultList& from) {
  to.elapsedMicroseconds = from.elapsedMicroseconds;
  to.received = from.received;
  to.sent = from.sent;
}

}  // namespace

// Only one accumulator may exist at a time: a second begin before its end is a misuse, and Misuse
// does not return.
void LdapOperations::SearchRangeBegin() {
  if (rangeAccumulator_) Misuse(".SearchRangeBegin: missing SearchRangeEnd");
  rangeAccumulator_ = std::make_unique<LdapResultList>();
}

int LdapOperations::SearchRangeAttribute(std::string_view dn, LdapAttribute& attribute, LdapResultList& counters) {
  // The number of values the first answer brought sets the width of every later request. With 1500
  // values the next request asks range=1500-2999, then range=3000-4499. An attribute without
  // values is left as it is, and the 0 returned tells the caller nothing was completed.
  const int initial = attribute.Count();
  if (initial == 0) return 0;
  for (;;) {
    const int from = attribute.Count();
    const std::string ranged =
        attribute.Name() + ";range=" + std::to_string(from) + "-" + std::to_string(int64_t{from} + initial - 1);
    if (!Search(dn, false, {}, {ranged})) break;
    AddCounters(counters, *searchResult_);
    const LdapResult* entry = searchResult_->Find(dn);
    // When no entry has the DN asked for but the answer holds exactly one entry, that entry is
    // taken as the answer.
    if (!entry && searchResult_->Count() == 1) entry = &searchResult_->Item(0);
    const LdapAttribute* answer = entry ? RangedAnswer(*entry, attribute.Name()) : nullptr;
    // An answer without values brings nothing new: asking again would never end. Nor would
    // asking while the server answers another range than the one asked for.
    if (!answer || answer->Count() == 0) break;
    if (const std::optional<int64_t> start = RangeStart(answer->Name()); start && *start != from) {
      Stop("Search", "the server answered the range " + answer->Name() + " for values from " + std::to_string(from));
      break;
    }
    attribute.AddFrom(answer);
    // A range ending in '*' ("member;range=3000-*") is the last one. A failed search also ends the
    // loop, and the values gathered so far are kept.
    if (answer->Name().ends_with('*')) break;
  }
  return initial;
}

template <typename Complete>
void LdapOperations::CompleteRanges(Complete&& complete) {
  OperationScope operation(*this);
  // Moving the accumulator out leaves the member empty, so a later SearchRangeBegin is allowed.
  // The list is freed when this returns, on the early return below as well.
  const std::unique_ptr<LdapResultList> accumulator = std::move(rangeAccumulator_);
  if (accumulator->Count() == 0) return;
  // The real search's counters are copied into the accumulator, each range search adds its own,
  // and Restore copies the sum back into the real result.
  CopyCounters(*accumulator, *searchResult_);
  std::unique_ptr<LdapResultList> real = std::exchange(searchResult_, std::make_unique<LdapResultList>());
  // The range searches are base searches into a fresh list. Restore's destructor puts the scope
  // and the real result back even when a search raises.
  const uint8_t savedScope = std::exchange(options_.scope, static_cast<uint8_t>(LdapSearchScope::BaseObject));
  struct Restore {
    LdapOperations& self;
    std::unique_ptr<LdapResultList>& real;
    const LdapResultList& accumulator;
    uint8_t scope;
    ~Restore() {
      self.options_.scope = scope;
      CopyCounters(*real, accumulator);
      self.searchResult_ = std::move(real);
    }
  } restore{*this, real, *accumulator, savedScope};
  // The budget is checked once per entry: after a bound is passed, the current entry's remaining
  // attributes are still completed, but no further entry is.
  for (int e = 0; e < accumulator->Count() && !budget_->Failed(); ++e) {
    LdapResult& entry = accumulator->Item(e);
    for (int a = 0; a < entry.Attributes().Count(); ++a) {
      LdapAttribute& attribute = entry.Attributes().Item(a);
      if (SearchRangeAttribute(entry.ObjectName(), attribute, *accumulator) > 0)
        complete(*real, entry, attribute);
    }
  }
}

void LdapOperations::SearchRangeEnd() {
  if (!rangeAccumulator_) Misuse(".SearchRangeEnd: missing SearchRangeBegin");
  // All of an attribute's accumulated values are added to the attribute of that name on the entry
  // of that DN in the real result, which is made when missing.
  CompleteRanges([](LdapResultList& real, LdapResult& entry, const LdapAttribute& attribute) {
    real.FindOrAddAttribute(entry.ObjectName(), attribute.Name()).AddFrom(&attribute);
  });
}

void LdapOperations::SearchRangeEndMissing(SearchAllSink& sink, LdapResultOptions options,
                                           std::string_view objectAttributeField, std::string_view domainSid) {
  if (!rangeAccumulator_) Misuse(".SearchRangeEnd: missing SearchRangeBegin");
  // Without a field to put attributes in, the gathered ranges are dropped without asking the
  // server for the rest.
  if (objectAttributeField.empty()) {
    rangeAccumulator_.reset();
    return;
  }
  CompleteRanges([&](LdapResultList&, LdapResult& entry, const LdapAttribute& attribute) {
    sink.PutCompleted(entry, attribute, options, objectAttributeField, domainSid);
  });
}

}  // namespace rz::ldap
