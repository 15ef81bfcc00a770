// The bounds of one directory operation, checked as its requests go out and its answers come in.
#include "ldap/ldap_operation_budget.h"

#include <algorithm>
#include <memory>

#include "ldap/results/ldap_result.h"

namespace rz::ldap {
int64_t HeldBytes(const LdapResult& entry) {
  // The list's slot for the entry, counted twice over: a vector grows by doubling.
  return entry.HeapBytes() + 2 * static_cast<int64_t>(sizeof(std::shared_ptr<LdapResult>));
}

LdapOperationBudget::LdapOperationBudget(const LdapOperationLimits& limits, int64_t reconnections)
    : limits_(limits),
      started_(Clock::now()),
      deadline_(started_ + limits.maxDuration),
      reconnectionsAtStart_(reconnections) {}

LdapOperationBudget::Clock::time_point LdapOperationBudget::SearchDeadline(int32_t timeLimitSeconds) const {
  if (timeLimitSeconds <= 0) return deadline_;
  const auto own = std::chrono::seconds(timeLimitSeconds);
  // A little over the server's own limit: its answer to a search it cut still has to arrive.
  const auto slack = limits_.timeLimitSlack + std::chrono::duration_cast<std::chrono::milliseconds>(own) / 10;
  return std::min(deadline_, Clock::now() + own + slack);
}

std::optional<std::string> LdapOperationBudget::Request(int64_t reconnections) {
  if (++requests_ > limits_.maxRequests)
    return "the operation needed more than " + std::to_string(limits_.maxRequests) + " requests";
  if (reconnections - reconnectionsAtStart_ > limits_.maxReconnections)
    return "the connection was lost more than " + std::to_string(limits_.maxReconnections) +
           " times during the operation";
  return std::nullopt;
}

std::optional<std::string> LdapOperationBudget::Hold(int64_t bytes) {
  held_ += bytes;
  if (held_ > limits_.maxHeldBytes)
    return "the entries take more than " + std::to_string(limits_.maxHeldBytes) + " bytes";
  return std::nullopt;
}

std::optional<std::string> LdapOperationBudget::References(size_t added) {
  references_ += added;
  if (references_ > limits_.maxReferences)
    return "more than " + std::to_string(limits_.maxReferences) + " search references";
  return std::nullopt;
}

std::optional<std::string> LdapOperationBudget::Late(Clock::time_point deadline) const {
  const Clock::time_point now = Clock::now();
  if (now <= deadline) return std::nullopt;
  return "no complete answer after " +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now - started_).count()) + " ms";
}

std::optional<std::string> LdapPageProgress::After(const LdapResultList& page, const std::string& cookie) {
  // A page may hold no entry, or none not seen before, and still move on: a page holds at most
  // the page size, and a server may send fewer (none, while it scans entries the caller may not
  // read). A new cookie is the server's word that it moved; the operation's request and time
  // bounds hold one that only says so. A cookie may also stay the same over a whole search (Samba
  // keeps its context number in it), so only the same cookie without a new entry is no progress.
  const bool again = !cookies_.insert(std::hash<std::string>()(cookie)).second;
  bool fresh = false;
  for (int i = 0; i < page.Count(); ++i)
    if (names_.insert(std::hash<std::string>()(page.Item(i).ObjectName())).second) fresh = true;
  if (again && !fresh) return "the server sent its paging cookie again without a new entry";
  return std::nullopt;
}

}  // namespace rz::ldap
