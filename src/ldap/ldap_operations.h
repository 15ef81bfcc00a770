// Reading and changing the directory over one client's connection: searches with paging and
// range completion, the root DSE and the domain's own entry, and the write operations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/values/json_doc.h"
#include "ldap/ad/ldap_directory.h"
#include "ldap/ldap_operation_budget.h"
#include "ldap/ldap_search_options.h"
#include "ldap/ldap_values.h"
#include "ldap/protocol/ldap_exchange.h"
#include "ldap/protocol/ldap_filter.h"
#include "ldap/protocol/ldap_filter_text.h"
#include "ldap/protocol/ldap_requests.h"
#include "ldap/results/ldap_result.h"
#include "ldap/results/ldap_result_document.h"
#include "ldap/results/result_tree.h"

namespace rz::ldap {

// Sets a search option for one call and puts the old value back however the call ends.
template <typename Value>
class Temporarily {
 public:
  Temporarily(Value& field, Value value) : field_(field), saved_(field) { field_ = value; }
  ~Temporarily() { field_ = saved_; }
  Temporarily(const Temporarily&) = delete;
  Temporarily& operator=(const Temporarily&) = delete;

 private:
  Value& field_;
  Value saved_;
};

// What the root DSE says of the server; read once per connection reset.
struct LdapRootDse {
  std::string rootDN;
  std::string defaultDN;
  std::vector<std::string> namingContexts;
  std::string configDN;
  std::string schemaDN;
  std::vector<std::string> mechanisms;
  std::vector<std::string> controls;    // sorted, no duplicates
  std::vector<std::string> extensions;  // sorted, no duplicates
  std::string vendorName;
  std::string serviceName;
};

class LdapOperations {
 public:
  // Searches with `options`, which the caller owns and may change between calls.
  LdapOperations(LdapExchange& exchange, LdapSearchOptions& options) : exchange_(exchange), options_(options) {}
  LdapOperations(const LdapOperations&) = delete;
  LdapOperations& operator=(const LdapOperations&) = delete;

  // Written in every SearchRequest; the paging cookie is replaced by each answer.
  LdapSearchOptions& Options() { return options_; }

  // The bounds every operation gets (a search, a paged loop, a range completion, a delete).
  LdapOperationLimits& Limits() { return limits_; }
  // True when the operation under way passed a bound or met a server that made no progress:
  // what it gathered is incomplete, and the result state says why.
  bool OperationFailed() const { return budget_ && budget_->Failed(); }

  // Makes the calls of its lifetime one operation, under one budget of the limits: a caller
  // that brackets several calls (a search between SearchRangeBegin and SearchRangeEnd) opens
  // one. Scopes nest; the outermost one starts and ends the operation.
  class OperationScope {
   public:
    explicit OperationScope(LdapOperations& operations);
    ~OperationScope();
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;

   private:
    LdapOperations& operations_;
    bool owner_;
  };

  // The entries of the last search; entries handed out stay valid after later searches.
  LdapResultList& SearchResult() { return *searchResult_; }

  // Forgets what was read of the server (root DSE, domain entry): a new connection reads again.
  void ForgetServerInfo();

  // --- searches
  bool Search(std::string_view baseDN, bool typesOnly, std::string_view filter,
              const std::vector<std::string>& attributes);
  // The first entry of a search, shared with the result list; null when none.
  std::shared_ptr<LdapResult> SearchFirst(std::string_view baseDN, std::string_view filter,
                                          const std::vector<std::string>& attributes);
  std::shared_ptr<LdapResult> SearchObject(std::string_view objectDN, std::string_view filter,
                                           const std::vector<std::string>& attributes, LdapSearchScope scope);
  std::shared_ptr<LdapAttribute> SearchObjectAttribute(std::string_view objectDN, std::string_view filter,
                                                       std::string_view attribute, LdapSearchScope scope);
  // Search below DefaultDN(baseDN).
  bool SearchAttrs(const std::vector<std::string>& attributes, std::string_view filter, std::string_view baseDN,
                   bool typesOnly = false);
  void SearchBegin(int32_t pageSize);
  void SearchEnd();
  void SearchRangeBegin();
  void SearchRangeEnd();
  // Runs `search` (searches of this client) between SearchRangeBegin and SearchRangeEnd, under one
  // operation, so that the ranged attributes of what it finds are complete. Returns what `search`
  // returned, or an empty value (false, null) when the operation failed: values cut short by a
  // bound would pass for all of them. When `search` raises, what it gathered is dropped and no
  // range is asked for.
  template <typename Search>
  auto SearchWithRanges(Search&& search) {
    OperationScope operation(*this);
    std::invoke_result_t<Search&> found{};
    {
      RangeGathering gathering(*this);
      found = search();
      SearchRangeEnd();
    }
    if (OperationFailed()) return decltype(found){};
    return found;
  }
  // Runs a paged search page by page: `onPage` takes each page's entries and answers whether
  // more are wanted. Stops after the last page, at a failed page, when no more is wanted, or
  // when the server makes no progress (which fails); a paged search left open on the server is
  // ended. True when the last page succeeded.
  bool PagedSearch(std::string_view baseDN, bool typesOnly, std::string_view filter,
                   const std::vector<std::string>& attributes, int32_t pageSize,
                   const std::function<bool(LdapResultList&)>& onPage);
  // Pages a whole search into `sink`; true when the last page succeeded.
  bool SearchAll(SearchAllSink& sink, std::string_view baseDN, std::string_view filter,
                 const std::vector<std::string>& attributes, LdapResultOptions options,
                 std::string_view objectAttributeField, int32_t maxCount, int32_t perPage);
  // SearchAll into a JSON document.
  bool SearchAllDocRaw(JsonDoc& doc, std::string_view baseDN, std::string_view filter,
                       const std::vector<std::string>& attributes, LdapResultOptions options,
                       std::string_view objectAttributeField, int32_t maxCount, int32_t perPage);

  // --- the server and the domain
  // Reads the root DSE once per ForgetServerInfo; false when it could not be read.
  bool RetrieveRootDseInfo();
  const LdapRootDse& RootDse();
  std::string RootDN() { return RootDse().rootDN; }
  std::string ConfigDN() { return RootDse().configDN; }
  std::vector<std::string> Mechanisms() { return RootDse().mechanisms; }
  bool Supports(std::string_view mechanism);
  // `baseDN` when not empty, else the default naming context.
  std::string DefaultDN(std::string_view baseDN = {});
  // The domain SID (byte form) of the default naming context's entry, or empty.
  std::string DomainSid();
  // The DN of a well-known container (its canonical name with `asCN`), or empty.
  std::string WellKnownObject(LdapKnownObject object, bool asCN = false);
  // The NetBIOS name of the domain, read from the partitions container once bound; empty when
  // not found (and asked again next time).
  std::string NetbiosDN();

  // --- Active Directory accounts; every lookup answers false or empty on any failure, and the
  // result state tells why.
  // `attribute` of every user or group with all `include` bits and none of `exclude`, optionally
  // matching `match` ("*" a wildcard), read in pages of 1,000, each page sorted.
  std::vector<std::string> GetAccounts(DirectoryAccounts kind, uint32_t include, uint32_t exclude,
                                       std::string_view match, std::string_view customFilter, std::string_view baseDN,
                                       LdapAttributeType attribute);
  // True when exactly one group matched; its members come whole even when sent in ranges.
  bool GetGroupInfo(std::string_view accountName, std::string_view dn, LdapGroup& group, std::string_view baseDN = {},
                    bool withMember = false, const LdapExtraAttributes& extra = {});
  std::string GetGroupDN(std::string_view accountName, std::string_view baseDN = {}, std::string_view customFilter = {});
  // `foundName`, when given, receives the group's sAMAccountName (empty when it has none).
  bool GetGroupPrimaryID(std::string_view accountName, std::string_view dn, int32_t& id, std::string_view baseDN = {},
                         std::string_view customFilter = {}, std::string* foundName = nullptr);
  bool GetUserInfo(std::string_view accountName, std::string_view dn, std::string_view principalName, LdapUser& user,
                   std::string_view baseDN = {}, bool withMemberOf = false, const LdapExtraAttributes& extra = {});
  std::string GetUserDN(std::string_view accountName, std::string_view principalName, std::string_view baseDN = {},
                        std::string_view customFilter = {}, int32_t* primaryGroupID = nullptr,
                        std::string* sidText = nullptr, ObjectFilter kind = ObjectFilter::Users);
  // True when the user is a member of at least one of the groups; `groups` gets the
  // sAMAccountName of each, sorted.
  bool GetIsMemberOfGroups(std::string_view userDN, std::string_view customFilter,
                           const std::vector<std::string>& groupNames, const std::vector<std::string>& groupDNs,
                           bool nested, std::string_view baseDN = {}, std::vector<std::string>* groups = nullptr);
  bool GetIsMemberOf(std::string_view userDN, std::string_view customFilter, std::string_view groupName,
                     std::string_view groupDN, bool nested, std::string_view baseDN = {},
                     std::vector<std::string>* groups = nullptr);

  // --- changes
  bool Add(std::string_view dn, const LdapAttributeList* attributes);
  bool Modify(std::string_view dn, const std::vector<std::string>& changes);
  bool ModifyOne(std::string_view dn, LdapModifyOp operation, const LdapAttribute& attribute);
  bool ModifyDN(std::string_view dn, std::string_view newRdn, std::string_view newSuperior, bool deleteOldRdn);
  bool Delete(std::string_view dn, bool deleteChildren);
  // True only when the server answered compareTrue.
  bool Compare(std::string_view dn, std::string_view attribute, std::string_view value);
  bool Extended(std::string_view oid, std::string_view value, std::string* responseName = nullptr,
                std::string* responseValue = nullptr);
  // Creates the computer account `name` (sAMAccountName in upper case with "$") under `parentDN`,
  // first deleting an account of that name when asked; `uac` becomes its userAccountControl and a
  // non-empty `password` its unicodePwd, which needs an encrypted connection. False with the
  // reason in `errorMessage` (left empty for an invalid name or no connection).
  bool AddComputer(std::string_view parentDN, std::string_view name, std::string& errorMessage,
                   std::string_view password, bool deleteIfPresent, FlagSet uac);
  // The Active Directory password change (delete the old unicodePwd, add the new one); refused
  // over a connection that is not encrypted.
  bool ModifyUnicodePassword(std::string_view dn, std::string_view oldPassword, std::string_view newPassword);
  // The password-modify extended operation: the new password (given or made by the server), or
  // empty on failure.
  SecretText ExtModifyUserPassword(std::string_view userDN, std::string_view oldPassword,
                                   std::string_view newPassword);

 private:
  // The current operation passed a bound while answers were still coming: it fails with `why`
  // and the connection goes, the rest of the answer with it. False.
  bool Overrun(std::string_view context, const std::string& why);
  // The server sent an entry past the search's size limit: the search ends as at a server that
  // honours the limit, with the entries up to it and sizeLimitExceeded. False.
  bool EndAtSizeLimit();
  // The current operation fails with `why`, the connection staying as it is. False.
  bool Stop(std::string_view context, const std::string& why);
  bool DeleteTree(std::string_view dn, bool deleteChildren, int depth);
  // One request and its single answer; true when the answer has the expected tag and code 0.
  std::optional<LdapReply> Exchange(std::string_view context, std::string_view request, uint8_t answerTag);
  // Gathers ranged attributes from its start (SearchRangeBegin); what is still gathered when it
  // goes, after a search that raised, is dropped without asking the server for the rest.
  class RangeGathering {
   public:
    explicit RangeGathering(LdapOperations& operations) : operations_(operations) { operations_.SearchRangeBegin(); }
    ~RangeGathering() { operations_.rangeAccumulator_.reset(); }
    RangeGathering(const RangeGathering&) = delete;
    RangeGathering& operator=(const RangeGathering&) = delete;

   private:
    LdapOperations& operations_;
  };

  // Completes one attribute of the range accumulator; the number of values it had before.
  int SearchRangeAttribute(std::string_view dn, LdapAttribute& attribute, LdapResultList& counters);
  // Runs `complete` on each ranged attribute of the accumulator, which it then frees, with base
  // searches into a list of their own; the search result and scope are restored afterwards.
  template <typename Complete>
  void CompleteRanges(Complete&& complete);
  void SearchRangeEndMissing(SearchAllSink& sink, LdapResultOptions options, std::string_view objectAttributeField,
                             std::string_view domainSid);
  void ReadDomainEntry();
  [[noreturn]] void Misuse(std::string_view what) const;
  // A SearchRequest with the search options; with endPaging its paged-results control ends the
  // paged search of the cookie instead of asking for the next page.
  void SendSearch(std::string_view baseDN, bool typesOnly, std::string_view filter,
                  const std::vector<std::string>& attributes, bool endPaging);
  // Ends, on the server, the paged search that the cookie would continue, and empties the
  // cookie; failures are logged, not raised.
  void EndPagedSearch(std::string_view baseDN, bool typesOnly, std::string_view filter,
                      const std::vector<std::string>& attributes);
  // After a page went into the sink of SearchAll: the budget counts the sink's form of the entries
  // in place of the page's. False (the operation stopped) past the bound.
  bool HoldAppended(const SearchAllSink& sink, const LdapResultList& page);

  LdapExchange& exchange_;
  LdapSearchOptions& options_;
  LdapOperationLimits limits_;
  std::optional<LdapOperationBudget> budget_;  // of the operation under way
  int64_t sinkHeld_ = 0;  // what the sink of the SearchAll under way held at the last page
  std::unique_ptr<LdapResultList> searchResult_ = std::make_unique<LdapResultList>();
  std::vector<int32_t> pageSizes_;
  std::unique_ptr<LdapResultList> rangeAccumulator_;
  std::optional<LdapRootDse> rootDse_;
  std::optional<std::string> domainSid_;  // set once the domain entry was read
  LdapKnownObjectDNs knownObjects_;
  std::string netbiosName_;
};

}  // namespace rz::ldap
