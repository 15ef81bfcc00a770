// Searches over one client's connection: entries, references, paging and the short forms.
#include <algorithm>
#include <chrono>
#include <string>

#include "common/log.h"
#include "ldap/ldap_error.h"
#include "ldap/ldap_operations.h"
#include "ldap/ldap_responses.h"

namespace rz::ldap {
namespace {

constexpr uint8_t kSearchResultEntry = 0x64;
constexpr uint8_t kSearchResultDone = 0x65;
constexpr uint8_t kSearchResultReference = 0x73;


}  // namespace

void LdapOperations::Misuse(std::string_view what) const {
  throw ELdap(std::string(exchange_.ClassName()) + std::string(what));
}

void LdapOperations::SendSearch(std::string_view baseDN, bool typesOnly, std::string_view filter,
                                const std::vector<std::string>& attributes, bool endPaging) {
  const std::string request = BuildSearchRequest(baseDN, typesOnly, filter, attributes,
                                                 static_cast<LdapSearchScope>(options_.scope),
                                                 static_cast<LdapSearchAliases>(options_.aliases), options_.sizeLimit,
                                                 options_.timeLimit);
  exchange_.Send(request, SearchControls(options_.pageSize, options_.cookie, options_.sdFlags, endPaging));
}

bool LdapOperations::Search(std::string_view baseDN, bool typesOnly, std::string_view filter,
                            const std::vector<std::string>& attributes) {
  if (!exchange_.EnsureConnected("Search")) return false;
  const auto started = std::chrono::steady_clock::now();
  searchResult_->Clear();
  exchange_.Referals().clear();
  const int64_t sentBefore = exchange_.BytesSent();
  const int64_t receivedBefore = exchange_.BytesReceived();
  SendSearch(baseDN, typesOnly, filter, attributes, false);
  for (;;) {
    const std::optional<LdapReply> reply = exchange_.Receive();
    if (!reply) return false;
    switch (reply->tag) {
      case kSearchResultEntry:
        if (!DecodeSearchEntry(reply->payload, *searchResult_)) {
          exchange_.SetUnknownError("Malformated search entry");
          return false;
        }
        continue;
      case kSearchResultReference:
        DecodeSearchReference(reply->payload, exchange_.Referals());
        continue;
      case kSearchResultDone: {
        if (std::optional<std::string> cookie = PagedResultsCookie(reply->payload)) options_.cookie = std::move(*cookie);
        const bool success = exchange_.ResultCode() == 0;
        if (success && rangeAccumulator_) rangeAccumulator_->MergeRange(*searchResult_);
        searchResult_->elapsedMicroseconds =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
        searchResult_->received = exchange_.BytesReceived() - receivedBefore;
        searchResult_->sent = exchange_.BytesSent() - sentBefore;
        return success;
      }
      default:
        exchange_.SetUnknownError("Unexpected answer " + std::to_string(reply->tag) + " to a search");
        return false;
    }
  }
}

std::shared_ptr<LdapResult> LdapOperations::SearchFirst(std::string_view baseDN, std::string_view filter,
                                                        const std::vector<std::string>& attributes) {
  Search(baseDN, false, filter, attributes);
  return searchResult_->Count() ? searchResult_->Shared(0) : nullptr;
}

std::shared_ptr<LdapResult> LdapOperations::SearchObject(std::string_view objectDN, std::string_view filter,
                                                         const std::vector<std::string>& attributes,
                                                         LdapSearchScope scope) {
  Temporarily<uint8_t> scoped(options_.scope, static_cast<uint8_t>(scope));
  return SearchFirst(objectDN, filter, attributes);
}

std::shared_ptr<LdapAttribute> LdapOperations::SearchObjectAttribute(std::string_view objectDN,
                                                                     std::string_view filter,
                                                                     std::string_view attribute,
                                                                     LdapSearchScope scope) {
  const std::shared_ptr<LdapResult> entry = SearchObject(objectDN, filter, {std::string(attribute)}, scope);
  if (!entry) return nullptr;
  const int index = entry->Attributes().IndexOf(attribute);
  return index < 0 ? nullptr : entry->Attributes().Shared(index);
}

bool LdapOperations::SearchAttrs(const std::vector<std::string>& attributes, std::string_view filter,
                                 std::string_view baseDN, bool typesOnly) {
  return Search(DefaultDN(baseDN), typesOnly, filter, attributes);
}

void LdapOperations::EndPagedSearch(std::string_view baseDN, bool typesOnly, std::string_view filter,
                                    const std::vector<std::string>& attributes) {
  // The server keeps the rest of the result for the cookie, and may allow a connection only a few
  // such searches at a time: left open, it would refuse paged searches later.
  LdapResultState outcome = exchange_.SavedResult();
  const std::string context = std::string(exchange_.ClassName()) + ".EndPagedSearch: ";
  try {
    SendSearch(baseDN, typesOnly, filter, attributes, true);
    for (;;) {
      const std::optional<LdapReply> reply = exchange_.Receive();
      if (!reply) {
        Log(LogLevel::Debug, context + exchange_.ResultString());
        break;
      }
      if (reply->tag != kSearchResultDone) continue;
      if (exchange_.ResultCode() != 0)
        Log(LogLevel::Debug, context + "refused with code " + std::to_string(exchange_.ResultCode()) + " " +
                                 exchange_.ResultString());
      break;
    }
  } catch (const std::exception& failure) {
    // The entries are read: a connection that broke now shows at the next request.
    Log(LogLevel::Debug, context + failure.what());
  }
  exchange_.RestoreResult(std::move(outcome));
  options_.cookie.clear();
}

void LdapOperations::SearchBegin(int32_t pageSize) {
  pageSizes_.push_back(options_.pageSize);
  options_.pageSize = pageSize;
  options_.cookie.clear();
}

void LdapOperations::SearchEnd() {
  if (pageSizes_.empty()) throw ELdap("Unexpected " + std::string(exchange_.ClassName()) + ".SearchEnd with no SearchBegin");
  options_.cookie.clear();
  options_.pageSize = pageSizes_.back();
  pageSizes_.pop_back();
}

bool LdapOperations::SearchAll(SearchAllSink& sink, std::string_view baseDN, std::string_view filter,
                               const std::vector<std::string>& attributes, LdapResultOptions options,
                               std::string_view objectAttributeField, int32_t maxCount, int32_t perPage) {
  const auto has = [options](LdapResultOption option) { return (options & OptionBit(option)) != 0; };
  const std::string domainSid = has(roNoSddlDomainRid) ? std::string() : DomainSid();
  sink.Clear();
  const bool ranges = has(roAutoRange) && !objectAttributeField.empty() && !has(roTypesOnly);
  if (ranges) SearchRangeBegin();
  SearchBegin(std::max(perPage, int32_t{100}));
  bool success = false;
  try {
    int64_t count = 0;
    bool cut = false;
    while (Search(baseDN, has(roTypesOnly), filter, attributes)) {
      sink.Append(*searchResult_, options, objectAttributeField, domainSid);
      count += searchResult_->Count();
      if (options_.cookie.empty()) break;
      cut = maxCount >= 1 && count > maxCount;
      if (cut) break;
    }
    success = exchange_.ResultCode() == 0;
    // A page the server refused after others still leaves it holding the rest for the cookie.
    const bool refusedMidway = exchange_.ResultCode() > 0 && !options_.cookie.empty();
    if (cut || refusedMidway) EndPagedSearch(baseDN, has(roTypesOnly), filter, attributes);
  } catch (...) {
    SearchEnd();
    if (rangeAccumulator_) rangeAccumulator_.reset();
    throw;
  }
  SearchEnd();
  if (rangeAccumulator_) SearchRangeEndMissing(sink, options, objectAttributeField, domainSid);
  if (has(roSortByName)) sink.SortByName();
  return success;
}

bool LdapOperations::SearchAllDocRaw(JsonDoc& doc, std::string_view baseDN, std::string_view filter,
                                     const std::vector<std::string>& attributes, LdapResultOptions options,
                                     std::string_view objectAttributeField, int32_t maxCount, int32_t perPage) {
  TreeSink<JsonDocTree> sink(doc);
  return SearchAll(sink, baseDN, filter, attributes, options, objectAttributeField, maxCount, perPage);
}

}  // namespace rz::ldap
