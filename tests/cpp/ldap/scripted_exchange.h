// A connection for the LDAP tests that answers each request with crafted messages, and the BER
// pieces those answers are made of.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ldap/ber/ber_reader.h"
#include "ldap/ber/ber_writer.h"
#include "ldap/protocol/ldap_exchange.h"
#include "ldap/protocol/ldap_requests.h"

namespace rz::ldap {

// Two lowercase hex digits per byte, high nibble first; for example the byte 0xa7 gives "a7".
// Empty input gives an empty string.
inline std::string Hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline std::string OctetString(std::string_view text) { return BerElement(ber::kOctetString, text); }

// A name followed by a set of octet-string values; no values gives an empty set.
inline std::string Attribute(std::string_view name, const std::vector<std::string>& values) {
  std::string set;
  for (const std::string& value : values) set += OctetString(value);
  return BerElement(ber::kSequence, OctetString(name) + BerElement(ber::kSet, set));
}

// The DN followed by the attribute sequence, the content the 0x64 answers carry.
inline std::string EntryPayload(std::string_view dn, const std::string& attributes) {
  return OctetString(dn) + BerElement(ber::kSequence, attributes);
}

// The control sits in the 0xA0 controls wrapper as the OID, an optional criticality false, and an
// octet string whose content is a sequence of the integer 0 and the cookie.
inline std::string PagedControl(std::string_view cookie, bool withCriticality = false) {
  const std::string value = BerElement(ber::kSequence, BerInteger(ber::kInteger, 0) + OctetString(cookie));
  return BerElement(0xA0, BerElement(ber::kSequence, OctetString(kPagedResultsOid) +
                                                         (withCriticality ? BerBoolean(false) : "") +
                                                         OctetString(value)));
}

// The numbers run from `from` up to but not including `to`: Numbered("v", 0, 3) gives v0, v1, v2.
// Nothing is produced when to <= from.
inline std::vector<std::string> Numbered(std::string_view prefix, int from, int to) {
  std::vector<std::string> values;
  for (int i = from; i < to; ++i) values.push_back(std::string(prefix) + std::to_string(i));
  return values;
}

// One scripted reply. On Receive its code becomes the result code, except for tags 0x64 and 0x73.
struct Answer {
  uint8_t tag;
  std::string payload;
  int32_t code = 0;
};

// Answers each request through `respond`; records what was sent.
class ScriptedExchange : public LdapExchange {
 public:
  // Called synchronously inside Send, and must be set before the first Send. Calling an empty
  // std::function throws std::bad_function_call.
  std::function<std::vector<Answer>(std::string_view request, std::string_view controls)> respond;
  std::vector<std::string> requests;
  std::vector<std::string> controls;
  bool encrypted = true;
  std::string boundUser = "cn=admin";
  bool bound = true;
  // Counts Drop calls.
  int drops = 0;
  int64_t reconnections = 0;  // what the connection reports; the script may count them up

  std::string_view ClassName() const override { return "TLdapCheckMember"; }
  bool EnsureConnected(std::string_view) override { return true; }
  // Records the request and controls, adds their sizes to BytesSent, and queues every answer the
  // script returns.
  void Send(std::string_view request, std::string_view sentControls) override {
    requests.emplace_back(request);
    controls.emplace_back(sentControls);
    sent_ += static_cast<int64_t>(request.size() + sentControls.size());
    for (Answer& answer : respond(request, sentControls)) pending_.push_back(std::move(answer));
  }
  // Replies come out in the order queued. Once the queue is empty the result code becomes -1 and
  // nothing is returned.
  std::optional<LdapReply> Receive() override {
    if (pending_.empty()) {
      code_ = -1;
      return std::nullopt;
    }
    // The reply stays in current_ until the next Receive.
    current_ = std::move(pending_.front());
    pending_.pop_front();
    received_ += static_cast<int64_t>(current_.payload.size());
    // Tags 0x64 (the entries PagedDirectory builds) and 0x73 leave the result code as it was.
    if (current_.tag != 0x64 && current_.tag != 0x73) code_ = current_.code;
    return LdapReply{current_.tag, current_.payload};
  }
  void SetDeadline(Clock::time_point) override {}
  void Drop() override {
    ++drops;
    // Queued answers are discarded, so a dropped connection delivers nothing more from earlier
    // requests.
    pending_.clear();
  }
  int64_t Reconnections() const override { return reconnections; }
  int32_t ResultCode() const override { return code_; }
  void SetUnknownError(std::string text) override {
    code_ = -1;
    text_ = std::move(text);
  }
  const std::string& ResultString() const override { return text_; }
  // SavedResult and RestoreResult carry only the result code and text.
  LdapResultState SavedResult() const override {
    LdapResultState saved;
    saved.resultCode = code_;
    saved.resultString = text_;
    return saved;
  }
  void RestoreResult(LdapResultState saved) override {
    code_ = saved.resultCode;
    text_ = std::move(saved.resultString);
  }
  std::vector<std::string>& Referals() override { return referals_; }
  int64_t BytesSent() const override { return sent_; }
  int64_t BytesReceived() const override { return received_; }
  bool Encrypted() const override { return encrypted; }
  bool Bound() const override { return bound; }
  std::string BoundUser() const override { return boundUser; }

 private:
  std::deque<Answer> pending_;
  Answer current_;
  int32_t code_ = 0;
  std::string text_;
  std::vector<std::string> referals_;
  int64_t sent_ = 0;
  int64_t received_ = 0;
};

// The page size and the cookie of a request's paged-results control (the first control).
inline std::pair<int, std::string> PagedRequest(std::string_view controls) {
  // Follows the layout PagedControl writes: the controls wrapper, the control sequence, the OID
  // and a boolean, both read and ignored, then the value's page size and cookie.
  BerReader outer(controls);
  BerReader list(*outer.Read(0xA0));
  BerReader control(*list.Read(ber::kSequence));
  control.Read(ber::kOctetString);
  control.Read(ber::kBoolean);
  BerReader valueOuter(*control.Read(ber::kOctetString));
  BerReader value(*valueOuter.Read(ber::kSequence));
  const int size = static_cast<int>(*BerReader::Integer(*value.Read(ber::kInteger)));
  return {size, std::string(*value.Read(ber::kOctetString))};
}

// A directory of `total` entries answered in pages of the size asked, the cookie being the
// index of the next entry; entry i holds the attributes `attributesOf(i)` (by default cn: u).
inline std::vector<Answer> PagedDirectory(int total, std::string_view controls,
                                          const std::function<std::string(int)>& attributesOf = {}) {
  // The cookie is the index of the next entry. For example, with total 5 and size 2, the answers
  // give entries 0 and 1 with cookie "2", then 2 and 3 with cookie "4". The third request gives
  // entry 4 and, since to equals total, an empty cookie that ends the paging.
  const auto [size, cookie] = PagedRequest(controls);
  // stoi throws on a cookie that is not a number.
  const int from = cookie.empty() ? 0 : std::stoi(cookie);
  const int to = std::min(total, from + size);
  std::vector<Answer> answers;
  for (int i = from; i < to; ++i)
    answers.push_back({0x64, EntryPayload("cn=u" + std::to_string(i),
                                          attributesOf ? attributesOf(i) : Attribute("cn", {"u"}))});
  answers.push_back({0x65, PagedControl(to == total ? "" : std::to_string(to))});
  return answers;
}

}  // namespace rz::ldap
