// Searches over one client's connection: entries, references, paging and the short forms.
#include <algorithm>
#include <chrono>
#include <string>

#include "common/log/log.h"
#include "ldap/ldap_error.h"
#include "ldap/ldap_operations.h"
#include "ldap/protocol/ldap_responses.h"

namespace rz::ldap {
namespace {

// The tags that Search and EndPagedSearch compare against each reply's tag; any other tag ends a
// search as an unexpected answer.
constexpr uint8_t kSearchResultEntry = 0x64;
constexpr uint8_t kSearchResultDone = 0x65;
constexpr uint8_t kSearchResultReference = 0x73;
// EndPagedSearch skips up to this many replies that are not the done message. For example, with
// 100 it ignores replies counted 0 to 99, and the 101st one drops the connection.
constexpr int kMaxMessagesEndingPagedSearch = 100;

// SearchBegin and SearchEnd around a paged search, however it ends.
class Paging {
 public:
  // The constructor saves the current page size and sets the new one through SearchBegin. The
  // destructor restores it through SearchEnd, so a return or an exception in PagedSearch still
  // leaves options_ as it was before.
  Paging(LdapOperations& operations, int32_t pageSize) : operations_(operations) { operations_.SearchBegin(pageSize); }
  ~Paging() { operations_.SearchEnd(); }
  Paging(const Paging&) = delete;
  Paging& operator=(const Paging&) = delete;

 private:
  LdapOperations& operations_;
};

}  // namespace

// The message is the exchange's class name followed directly by `what`, so `what` has to bring its
// own separator.
void LdapOperations::Misuse(std::string_view what) const {
  throw ELdap(std::string(exchange_.ClassName()) + std::string(what));
}

// Scope, alias handling, limits, page size, cookie and security-descriptor flags are all read from
// options_ here. Any temporary change to them, such as the scope in SearchObject or the page size
// in Paging, must already be in place when this runs. Only EndPagedSearch passes endPaging as
// true.
void LdapOperations::SendSearch(std::string_view baseDN, bool typesOnly, std::string_view filter,
                                const std::vector<std::string>& attributes, bool endPaging) {
  const std::string request = BuildSearchRequest(baseDN, typesOnly, filter, attributes,
                                                 static_cast<LdapSearchScope>(options_.scope),
                                                 static_cast<LdapSearchAliases>(options_.aliases), options_.sizeLimit,
                                                 options_.timeLimit);
  exchange_.Send(request, SearchControls(options_.pageSize, options_.cookie, options_.sdFlags, endPaging));
}

// Only the outermost scope creates the budget. Nested operations, such as Search inside
// PagedSearch inside SearchAll, find budget_ already set and share it, so its limits cover the
// whole operation rather than each page.
LdapOperations::OperationScope::OperationScope(LdapOperations& operations)
    : operations_(operations), owner_(!operations.budget_) {
  if (owner_) operations_.budget_.emplace(operations_.limits_, operations_.exchange_.Reconnections());
}

// Only the owner clears the deadline that searches set and drops the budget, so the next top-level
// operation starts with a fresh one.
LdapOperations::OperationScope::~OperationScope() {
  if (!owner_) return;
  operations_.exchange_.SetDeadline(LdapExchange::Clock::time_point::max());
  operations_.budget_.reset();
}

// Marks the shared budget as failed, so outer steps such as the final check in SearchAll also
// report failure. It always returns false, so callers can return its result directly.
bool LdapOperations::Stop(std::string_view context, const std::string& why) {
  exchange_.SetUnknownError(std::string(context) + ": " + why);
  if (budget_) budget_->Fail();
  return false;
}

// Unlike Stop, it also throws away the partial entries, the cookie and the connection.
bool LdapOperations::Overrun(std::string_view context, const std::string& why) {
  Stop(context, why);
  // What was gathered goes: the operation failed, and the memory is the server's doing.
  searchResult_->Clear();
  options_.cookie.clear();
  exchange_.Drop();
  return false;
}

// Keeps the saved result state but turns it into a finished search that failed with
// kLdapSizeLimitExceeded. Entries already gathered stay in searchResult_.
bool LdapOperations::EndAtSizeLimit() {
  LdapResultState outcome = exchange_.SavedResult();
  outcome.SetFailure(kLdapSizeLimitExceeded,
                     "the server sent more entries than the size limit of " + std::to_string(options_.sizeLimit));
  outcome.responseCode = kSearchResultDone;
  exchange_.RestoreResult(std::move(outcome));
  // A server that ignored the limit may be streaming without end: the rest of its answer goes
  // with the connection, and a paged search cannot go on from a cookie it sent before.
  options_.cookie.clear();
  exchange_.Drop();
  return false;
}

// Sends one request, then reads replies until the done message. Entries are decoded into
// searchResult_ and references go into the exchange's referrals. The done message sets the cookie
// and the traffic statistics. It returns true only when the done message carries result code 0.
bool LdapOperations::Search(std::string_view baseDN, bool typesOnly, std::string_view filter,
                            const std::vector<std::string>& attributes) {
  OperationScope operation(*this);
  LdapOperationBudget& budget = *budget_;
  // Once an earlier step of the same operation has failed the budget, every later search stops at
  // once.
  if (budget.Failed() || !exchange_.EnsureConnected("Search")) return false;
  // Results and referrals are cleared before sending, so entries from the previous search never
  // mix into this one.
  searchResult_->Clear();
  exchange_.Referals().clear();
  if (std::optional<std::string> why = budget.Request(exchange_.Reconnections())) return Stop("Search", *why);
  const auto started = std::chrono::steady_clock::now();
  const LdapExchange::Clock::time_point deadline = budget.SearchDeadline(options_.timeLimit);
  exchange_.SetDeadline(deadline);
  // The byte counters are taken before sending, so the received and sent figures count only this
  // search.
  const int64_t sentBefore = exchange_.BytesSent();
  const int64_t receivedBefore = exchange_.BytesReceived();
  SendSearch(baseDN, typesOnly, filter, attributes, false);
  for (;;) {
    const std::optional<LdapReply> reply = exchange_.Receive();
    // Checked at every message: a server sending quickly, without end, is as late as a silent one.
    if (std::optional<std::string> why = budget.Late(deadline)) return Overrun("Search", *why);
    // A missing reply ends the search as failed, with searchResult_ left as it stands.
    if (!reply) return false;
    switch (reply->tag) {
      case kSearchResultEntry:
        // The limit is checked before decoding. With a sizeLimit of 10, the 11th entry arrives
        // while Count() is 10 and ends the search; a sizeLimit of 0 means no check.
        if (options_.sizeLimit > 0 && searchResult_->Count() >= options_.sizeLimit) return EndAtSizeLimit();
        if (!DecodeSearchEntry(reply->payload, *searchResult_)) {
          exchange_.SetUnknownError("Malformated search entry");
          exchange_.Drop();  // the rest of the answer is still on its way
          return false;
        }
        // Only the entry just decoded, which is the last item, is charged against the budget.
        if (std::optional<std::string> why = budget.Hold(HeldBytes(searchResult_->Item(searchResult_->Count() - 1))))
          return Overrun("Search", *why);
        continue;
      case kSearchResultReference: {
        std::vector<std::string>& referrals = exchange_.Referals();
        const size_t before = referrals.size();
        // Decoding at most one more reference than the budget still allows is enough for
        // References to see the excess.
        DecodeSearchReference(reply->payload, referrals, budget.ReferenceRoom() + 1);
        if (std::optional<std::string> why = budget.References(referrals.size() - before))
          return Overrun("Search", *why);
        continue;
      }
      case kSearchResultDone: {
        // The cookie changes only when the done message carries one; otherwise the previous value
        // stays.
        if (std::optional<std::string> cookie = PagedResultsCookie(reply->payload)) options_.cookie = std::move(*cookie);
        const bool success = exchange_.ResultCode() == 0;
        // Ranges are merged only after a successful search, so a failed page adds nothing to the
        // accumulator.
        if (success && rangeAccumulator_) rangeAccumulator_->MergeRange(*searchResult_);
        searchResult_->elapsedMicroseconds =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
        searchResult_->received = exchange_.BytesReceived() - receivedBefore;
        searchResult_->sent = exchange_.BytesSent() - sentBefore;
        return success;
      }
      default:
        // Any other tag means the rest of the stream cannot be read as this search's answer, so
        // the connection goes.
        exchange_.SetUnknownError("Unexpected answer " + std::to_string(reply->tag) + " to a search");
        exchange_.Drop();
        return false;
    }
  }
}

std::shared_ptr<LdapResult> LdapOperations::SearchFirst(std::string_view baseDN, std::string_view filter,
                                                        const std::vector<std::string>& attributes) {
  // The result of Search is ignored. Entries kept after a failure, such as those before a
  // size-limit stop, still give a first entry.
  Search(baseDN, false, filter, attributes);
  return searchResult_->Count() ? searchResult_->Shared(0) : nullptr;
}

std::shared_ptr<LdapResult> LdapOperations::SearchObject(std::string_view objectDN, std::string_view filter,
                                                         const std::vector<std::string>& attributes,
                                                         LdapSearchScope scope) {
  // SendSearch reads the scope from options_, so the requested scope is placed there while
  // SearchFirst runs.
  Temporarily<uint8_t> scoped(options_.scope, static_cast<uint8_t>(scope));
  return SearchFirst(objectDN, filter, attributes);
}

std::shared_ptr<LdapAttribute> LdapOperations::SearchObjectAttribute(std::string_view objectDN,
                                                                     std::string_view filter,
                                                                     std::string_view attribute,
                                                                     LdapSearchScope scope) {
  // Requests only the one attribute. The result is nullptr when there is no entry or the entry
  // lacks that attribute.
  const std::shared_ptr<LdapResult> entry = SearchObject(objectDN, filter, {std::string(attribute)}, scope);
  if (!entry) return nullptr;
  const int index = entry->Attributes().IndexOf(attribute);
  return index < 0 ? nullptr : entry->Attributes().Shared(index);
}

bool LdapOperations::SearchAttrs(const std::vector<std::string>& attributes, std::string_view filter,
                                 std::string_view baseDN, bool typesOnly) {
  // An empty baseDN becomes the default naming context of the root DSE, which may trigger the root
  // DSE read.
  return Search(DefaultDN(baseDN), typesOnly, filter, attributes);
}

void LdapOperations::EndPagedSearch(std::string_view baseDN, bool typesOnly, std::string_view filter,
                                    const std::vector<std::string>& attributes) {
  // The server keeps the rest of the result for the cookie, and may allow a connection only a few
  // such searches at a time: left open, it would refuse paged searches later.
  OperationScope operation(*this);
  // The current result is saved so that, after the cleanup, the caller still sees the outcome of
  // the search that led here, not this request's.
  LdapResultState outcome = exchange_.SavedResult();
  const std::string context = std::string(exchange_.ClassName()) + ".EndPagedSearch: ";
  try {
    // budget_ always exists here because the scope above creates it when missing.
    exchange_.SetDeadline(budget_->SearchDeadline(options_.timeLimit));
    SendSearch(baseDN, typesOnly, filter, attributes, true);
    // A request for no entries brings none: a server that sends them anyway is not listened to long.
    for (int messages = 0;; ++messages) {
      const std::optional<LdapReply> reply = exchange_.Receive();
      // A failed receive ends the cleanup quietly; the reason goes only to the debug log.
      if (!reply) {
        Log(LogLevel::Debug, context + exchange_.ResultString());
        break;
      }
      if (reply->tag != kSearchResultDone) {
        if (messages < kMaxMessagesEndingPagedSearch) continue;
        Log(LogLevel::Debug, context + "the server keeps sending entries");
        exchange_.Drop();
        break;
      }
      // A refusal is only logged: the cookie is dropped below either way.
      if (exchange_.ResultCode() != 0)
        Log(LogLevel::Debug, context + "refused with code " + std::to_string(exchange_.ResultCode()) + " " +
                                 exchange_.ResultString());
      break;
    }
  } catch (const std::exception& failure) {
    // The entries are read: a connection that broke now shows at the next request.
    Log(LogLevel::Debug, context + failure.what());
  }
  // Restoring the result and clearing the cookie run on every path, including after an exception.
  exchange_.RestoreResult(std::move(outcome));
  options_.cookie.clear();
}

// Pushes the page size in use so that nested SearchBegin and SearchEnd pairs restore in reverse
// order. Clearing the cookie makes the first page a fresh request.
void LdapOperations::SearchBegin(int32_t pageSize) {
  pageSizes_.push_back(options_.pageSize);
  options_.pageSize = pageSize;
  options_.cookie.clear();
}

void LdapOperations::SearchEnd() {
  // An unmatched call throws instead of popping an empty stack.
  if (pageSizes_.empty()) throw ELdap("Unexpected " + std::string(exchange_.ClassName()) + ".SearchEnd with no SearchBegin");
  options_.cookie.clear();
  options_.pageSize = pageSizes_.back();
  pageSizes_.pop_back();
}

// Calls Search once per page and hands each page to onPage. The loop stops on a failed search, on
// the last page (empty cookie), when onPage returns false, or when progress reports no advance.
// endOnServer stays true only when the loop breaks while the server still holds pages. For
// example, if onPage returns false on page 1 and the cookie is not empty, EndPagedSearch runs.
bool LdapOperations::PagedSearch(std::string_view baseDN, bool typesOnly, std::string_view filter,
                                 const std::vector<std::string>& attributes, int32_t pageSize,
                                 const std::function<bool(LdapResultList&)>& onPage) {
  OperationScope operation(*this);
  Paging paging(*this, pageSize);
  LdapPageProgress progress;
  bool endOnServer = false;
  while (Search(baseDN, typesOnly, filter, attributes)) {
    const bool more = onPage(*searchResult_);
    if (options_.cookie.empty()) break;
    endOnServer = true;
    if (!more) break;
    if (std::optional<std::string> why = progress.After(*searchResult_, options_.cookie)) {
      Stop("Search", *why);
      break;
    }
    endOnServer = false;
  }
  // Success reflects the last result code, so stopping early through onPage after a good page
  // still returns true.
  const bool success = exchange_.ResultCode() == 0;
  // A page the server refused after others still leaves it holding the rest for the cookie.
  const bool refusedMidway = exchange_.ResultCode() > 0 && !options_.cookie.empty();
  if (endOnServer || refusedMidway) EndPagedSearch(baseDN, typesOnly, filter, attributes);
  return success;
}

bool LdapOperations::SearchAll(SearchAllSink& sink, std::string_view baseDN, std::string_view filter,
                               const std::vector<std::string>& attributes, LdapResultOptions options,
                               std::string_view objectAttributeField, int32_t maxCount, int32_t perPage) {
  // Tests one option bit: for example, roSortByName is ordinal 1, so it tests bit value 2.
  const auto has = [options](LdapResultOption option) { return (options & OptionBit(option)) != 0; };
  OperationScope operation(*this);
  // With roNoSddlDomainRid the domain SID is never read and an empty one is passed on.
  const std::string domainSid = has(roNoSddlDomainRid) ? std::string() : DomainSid();
  sink.Clear();
  sinkHeld_ = 0;
  std::optional<RangeGathering> ranges;
  // Range gathering needs attribute values under an object field, so it is skipped for types-only
  // searches and when no field is given.
  if (has(roAutoRange) && !objectAttributeField.empty() && !has(roTypesOnly)) ranges.emplace(*this);
  int64_t count = 0;
  // Pages hold at least 100 entries: a perPage of 20 becomes 100, and 500 stays 500.
  const bool success = PagedSearch(baseDN, has(roTypesOnly), filter, attributes, std::max(perPage, int32_t{100}),
                                   [&](LdapResultList& page) {
                                     sink.Append(page, options, objectAttributeField, domainSid);
                                     count += page.Count();
                                     if (!HoldAppended(sink, page)) return false;
                                     // A maxCount below 1 means no limit. Otherwise whole pages
                                     // are appended until the count passes it: with maxCount 250
                                     // and pages of 100, the third page brings the count to 300
                                     // and stops paging, so 300 entries are appended.
                                     return maxCount < 1 || count <= maxCount;
                                   });
  if (rangeAccumulator_) SearchRangeEndMissing(sink, options, objectAttributeField, domainSid);
  if (has(roSortByName)) sink.SortByName();
  // Also fails when the budget was failed during paging, for example by HoldAppended, even if the
  // last page succeeded.
  return success && !budget_->Failed();
}

// Releases the page's own bytes and charges only the growth of the sink since the last page. For
// example, if the sink held 1000 bytes and now holds 1600, 600 are charged. A sink that reports no
// size is not charged at all.
bool LdapOperations::HoldAppended(const SearchAllSink& sink, const LdapResultList& page) {
  const std::optional<int64_t> held = sink.HeldBytes();
  if (!held) return true;
  // The page goes once the next one is asked for; what stays is the sink's form of it.
  int64_t pageBytes = 0;
  for (int i = 0; i < page.Count(); ++i) pageBytes += HeldBytes(page.Item(i));
  budget_->Release(pageBytes);
  const std::optional<std::string> why = budget_->Hold(*held - sinkHeld_);
  sinkHeld_ = *held;
  if (!why) return true;
  Stop("Search", *why);
  return false;
}

bool LdapOperations::SearchAllDocRaw(JsonDoc& doc, std::string_view baseDN, std::string_view filter,
                                     const std::vector<std::string>& attributes, LdapResultOptions options,
                                     std::string_view objectAttributeField, int32_t maxCount, int32_t perPage) {
  // Collects the entries into `doc` through a tree sink and returns the result of SearchAll.
  TreeSink<JsonDocTree> sink(doc);
  return SearchAll(sink, baseDN, filter, attributes, options, objectAttributeField, maxCount, perPage);
}

}  // namespace rz::ldap
