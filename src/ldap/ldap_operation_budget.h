// The bounds of one directory operation and what it has used of them. An operation (a search, a
// paged loop, a range completion, a recursive delete) may take many requests and messages; a
// server must not be able to hold it for ever nor make it hold memory without end, whatever it
// sends, while a legitimate answer stays well within every bound.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

namespace rz::ldap {

class LdapResult;
class LdapResultList;

// Referrals one operation collects, in search result references or in a result: a real server
// sends a handful.
inline constexpr size_t kMaxReferences = 1000;

struct LdapOperationLimits {
  size_t maxReferences = kMaxReferences;
  // Memory the entries of one operation may take, counted as the heap holds them (see HeldBytes):
  // a million ordinary entries fit.
  int64_t maxHeldBytes = int64_t{4} << 30;
  // Requests one operation may send: pages, range rounds, the deletes of a subtree. A million
  // entries in pages of ten, or a group of a hundred million members, stay below.
  int64_t maxRequests = 100000;
  // Reconnections during one operation: a server that drops every connection cannot keep an
  // operation going by being reconnected to.
  int64_t maxReconnections = 2;
  // The whole of an operation, and of each search without a time limit of its own.
  std::chrono::milliseconds maxDuration = std::chrono::hours(1);
  // The client waits this much beyond a search's own time limit before giving it up.
  std::chrono::milliseconds timeLimitSlack = std::chrono::seconds(2);
  // Levels a recursive delete walks down.
  int maxDeleteDepth = 64;
};

// What a decoded search entry holds on the heap, with its place in the result list: the
// capacities of its strings and vectors and the blocks of its attributes, never less than the
// memory it really takes.
int64_t HeldBytes(const LdapResult& entry);

class LdapOperationBudget {
 public:
  using Clock = std::chrono::steady_clock;

  LdapOperationBudget(const LdapOperationLimits& limits, int64_t reconnections);

  const LdapOperationLimits& Limits() const { return limits_; }
  Clock::time_point Deadline() const { return deadline_; }
  // The deadline of one search of this operation: its time limit (seconds, 0 for none) with
  // the slack, within the operation's own deadline.
  Clock::time_point SearchDeadline(int32_t timeLimitSeconds) const;

  // Each returns why the bound is passed, or nothing while within it.
  std::optional<std::string> Request(int64_t reconnections);
  std::optional<std::string> Hold(int64_t bytes);
  // What was held and is let go (a page whose entries a sink took in a form of its own).
  void Release(int64_t bytes) { held_ -= std::min(bytes, held_); }
  // Room for more references; References then counts those collected.
  size_t ReferenceRoom() const { return limits_.maxReferences - references_; }
  std::optional<std::string> References(size_t added);
  std::optional<std::string> Late(Clock::time_point deadline) const;

  // Once a bound is passed, or the server stalled, the operation has failed: what is left of it
  // is not done.
  void Fail() { failed_ = true; }
  bool Failed() const { return failed_; }

 private:
  LdapOperationLimits limits_;
  Clock::time_point started_;
  Clock::time_point deadline_;
  int64_t requests_ = 0;
  int64_t held_ = 0;
  size_t references_ = 0;
  int64_t reconnectionsAtStart_ = 0;
  bool failed_ = false;
};

// The progress of a paged search: a page that asks for another with a cookie already sent must
// bring an entry not seen before; a server that does not is only keeping the loop going. (The
// bounds of the operation hold one that invents entries or cookies.)
class LdapPageProgress {
 public:
  // Why the loop must stop after `page`, whose answer asked for a next page with `cookie`.
  std::optional<std::string> After(const LdapResultList& page, const std::string& cookie);

 private:
  std::unordered_set<size_t> cookies_;
  std::unordered_set<size_t> names_;
};

}  // namespace rz::ldap
