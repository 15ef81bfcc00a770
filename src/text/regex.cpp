// PCRE2 behind the Regex class: one compiled code per object, one match context with the limits,
// and a bound on the time of each call over all of its attempts.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "text/regex.h"

#include <pcre2.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/fork_safety.h"
#include "common/text/ascii.h"

namespace rz::text {
namespace {

// Steps back one attempt may take. The machine code counts only those, so a long subject costs
// nothing against the limit while a catastrophic pattern such as (a+)+$ reaches it within
// milliseconds; the interpreter, used where machine code cannot be made, counts every step.
// Both engines count afresh at each start position of the subject.
constexpr uint32_t kMatchLimit = 10'000'000;
// Memory for what a match must come back to: the interpreter's frames on the heap, the machine
// code's own stack. Both let an ordinary pattern such as (a)*c run over subjects of several
// megabytes; the limit, not the depth of the pattern, is what stops a match.
constexpr uint32_t kHeapLimitKiB = 256 * 1024;
constexpr size_t kJitStackFirstBytes = 32 * 1024;
constexpr size_t kJitStackMostBytes = size_t{256} << 20;

// Since every start position gets the whole match limit, a pattern whose every attempt runs to
// the end of the subject ((a)*c on a text without c) takes the square of the subject's length:
// hours for megabytes, whatever the limit. Each call is therefore bounded in time as a whole, over
// all its start positions and every search it makes: the engine reports the start of each
// attempt, and a call past its time ends with the match limit's error.
constexpr long kMatchSeconds = 5;
// A short subject is first matched at full speed, with no report per attempt, under a limit per
// attempt that bounds all its attempts together to a few milliseconds; a subject that needs more
// (a deep match, a failing attempt that backtracks far) is matched again under the time bound.
constexpr size_t kShortSubjectBytes = 4096;
constexpr uint32_t kShortMatchLimit = 10'000;

std::string ErrorText(int code) {
  PCRE2_UCHAR buffer[256];
  int length = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (length < 0) return "regular expression error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
}

struct CodeFree {
  void operator()(pcre2_code* code) const noexcept { pcre2_code_free(code); }
};
struct ContextFree {
  void operator()(pcre2_match_context* context) const noexcept { pcre2_match_context_free(context); }
};
struct DataFree {
  void operator()(pcre2_match_data* data) const noexcept { pcre2_match_data_free(data); }
};
struct JitStackFree {
  void operator()(pcre2_jit_stack* stack) const noexcept { pcre2_jit_stack_free(stack); }
};

using CodePtr = std::unique_ptr<pcre2_code, CodeFree>;
using ContextPtr = std::unique_ptr<pcre2_match_context, ContextFree>;

// The time a call may still take, started by its first timed match. A coarse clock: it is read at
// every attempt, and a few milliseconds are nothing against the bound.
class MatchClock {
 public:
  void Start() noexcept {
    if (end_ == 0) end_ = Now() + kMatchSeconds * 1'000'000'000;
  }
  // The engine's report of an attempt: a negative result ends the match with that error.
  static int Check(pcre2_callout_block*, void* clock) noexcept {
    return Now() < static_cast<MatchClock*>(clock)->end_ ? 0 : PCRE2_ERROR_MATCHLIMIT;
  }

 private:
  static int64_t Now() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
  }
  int64_t end_ = 0;
};

// Where the options that only the start of a pattern may hold end: (*UTF), (*LIMIT_MATCH=9)...
// but not the verbs that act on matching, such as (*COMMIT).
size_t StartOptionsEnd(std::string_view pattern) {
  static constexpr std::string_view kVerbs[] = {"ACCEPT", "FAIL", "F", "COMMIT", "PRUNE", "SKIP", "THEN"};
  size_t at = 0;
  while (pattern.substr(at, 2) == "(*") {
    size_t close = pattern.find(')', at);
    if (close == std::string_view::npos) break;
    std::string_view item = pattern.substr(at + 2, close - at - 2);
    std::string_view name = item.substr(0, item.find('='));
    std::string_view value = name.size() < item.size() ? item.substr(name.size() + 1) : std::string_view("0");
    auto isName = [](char c) { return IsAsciiUpper(c) || c == '_'; };
    if (name.empty() || !std::all_of(name.begin(), name.end(), isName) || value.empty() ||
        !std::all_of(value.begin(), value.end(), IsAsciiDigit) ||
        std::find(std::begin(kVerbs), std::end(kVerbs), name) != std::end(kVerbs))
      break;
    at = close + 1;
  }
  return at;
}

CodePtr Compile(std::string_view pattern, uint32_t options, int& error, PCRE2_SIZE& offset) {
  return CodePtr(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset,
                               nullptr));
}

uint32_t CaptureCount(const pcre2_code* code) {
  uint32_t count = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &count);
  return count;
}

}  // namespace

struct Regex::Compiled {
  CodePtr code;
  ContextPtr context;       // the limits of a timed match
  ContextPtr shortContext;  // the first, untimed try on a short subject
  bool utf = false;
  // Machine code for each code is made when a match first needs it: a call on a long subject
  // needs only the timed code, one on a short subject mostly the pattern itself.
  ForkSafeOnce jitOnce;  // fork() waits for a compile under way: see common/fork_safety.h
  bool jit = false;
  // A character every match holds after its first, as the engine finds it in the pattern (and
  // its other case), or -1: the engine looks for it before matching only in the first half
  // megabyte of a subject, and past that a subject without it costs the square of its length.
  int required = -1;
  int requiredOther = -1;
  // The pattern again, for the timed code made when a call first needs it.
  std::string pattern;
  uint32_t options = 0;
  ForkSafeOnce timedOnce;
  CodePtr timed;
  bool timedJit = false;

  // Machine code backtracks far faster and in a fraction of the interpreter's memory; a pattern
  // the JIT compiler cannot take is still matched by the interpreter.
  bool Jit() {
    jitOnce.Call([this] { jit = pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE) == 0; });
    return jit;
  }

  // The pattern with a report at the start of each attempt: a callout, then the whole pattern as
  // one group (so that every alternative follows it). "\E" ends a "\Q" the pattern left open,
  // and a line break a comment of extended mode; the code is the same pattern or none at all.
  const pcre2_code* TimedCode() {
    timedOnce.Call([this] {
      size_t start = StartOptionsEnd(pattern);
      for (const char* close : {"\\E)", "\n\\E)"}) {
        std::string text = pattern.substr(0, start) + "(?C)(?:" + pattern.substr(start) + close;
        int error = 0;
        PCRE2_SIZE offset = 0;
        CodePtr made = Compile(text, options, error, offset);
        if (!made || CaptureCount(made.get()) != CaptureCount(code.get())) continue;
        timedJit = pcre2_jit_compile(made.get(), PCRE2_JIT_COMPLETE) == 0;
        timed = std::move(made);
        return;
      }
    });
    return timed.get();
  }

  // One search from `from` on. A short subject is tried at full speed first; otherwise, or when
  // that try meets a limit, the match runs under the call's clock. The machine code starts on a
  // small stack of the thread's; a subject that outgrows it is matched again on a stack of its
  // own for this search, which takes memory only as it is used (the clock goes on). One compiled
  // pattern may thus be matched from several threads at once.
  int Match(std::string_view subject, size_t from, pcre2_match_data* data, uint32_t matchOptions,
            MatchClock& clock) {
    auto text = reinterpret_cast<PCRE2_SPTR>(subject.data());
    if (subject.size() <= kShortSubjectBytes && Jit()) {
      int result = pcre2_match(code.get(), text, subject.size(), from, matchOptions, data, shortContext.get());
      if (result != PCRE2_ERROR_MATCHLIMIT && result != PCRE2_ERROR_JIT_STACKLIMIT) return result;
    }
    if (LacksRequired(subject.substr(from))) return PCRE2_ERROR_NOMATCH;
    const pcre2_code* timedCode = TimedCode();
    bool machine = timedCode ? timedJit : Jit();
    if (!timedCode) timedCode = code.get();  // no pattern is known that cannot take the callout
    ContextPtr own(pcre2_match_context_copy(context.get()));
    if (!own) throw std::bad_alloc();
    pcre2_set_callout(own.get(), &MatchClock::Check, &clock);
    clock.Start();
    int result = pcre2_match(timedCode, text, subject.size(), from, matchOptions, data, own.get());
    if (!machine || result != PCRE2_ERROR_JIT_STACKLIMIT) return result;
    std::unique_ptr<pcre2_jit_stack, JitStackFree> stack(
        pcre2_jit_stack_create(kJitStackFirstBytes, kJitStackMostBytes, nullptr));
    if (!stack) throw std::bad_alloc();
    pcre2_jit_stack_assign(own.get(), nullptr, stack.get());
    return pcre2_match(timedCode, text, subject.size(), from, matchOptions, data, own.get());
  }

  bool LacksRequired(std::string_view rest) const {
    if (required < 0 || std::memchr(rest.data(), required, rest.size())) return false;
    return requiredOther == required || !std::memchr(rest.data(), requiredOther, rest.size());
  }

  // The required character when it is ASCII: a caseless pattern may match it in either case.
  void FindRequired() {
    uint32_t type = 0, unit = 0;
    pcre2_pattern_info(code.get(), PCRE2_INFO_LASTCODETYPE, &type);
    pcre2_pattern_info(code.get(), PCRE2_INFO_LASTCODEUNIT, &unit);
    if (type != 1 || unit >= 0x80) return;
    required = static_cast<int>(unit);
    requiredOther = IsAsciiAlpha(static_cast<char>(unit)) ? (unit ^ 0x20) : required;
  }

  std::optional<RegexMatch> Find(std::string_view subject, size_t from, MatchClock& clock) {
    if (from > subject.size()) return std::nullopt;
    std::unique_ptr<pcre2_match_data, DataFree> data(pcre2_match_data_create_from_pattern(code.get(), nullptr));
    if (!data) throw std::bad_alloc();
    int result = Match(subject, from, data.get(), 0, clock);
    if (result == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (result < 0) throw ERegexError(ErrorText(result));
    const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data.get());
    RegexMatch match;
    size_t groups = CaptureCount(code.get()) + 1;
    match.groups.reserve(groups);
    for (size_t i = 0; i < groups; ++i) {
      PCRE2_SIZE start = vector[2 * i], end = vector[2 * i + 1];
      if (i >= static_cast<size_t>(result) || start == PCRE2_UNSET || end < start) {
        match.groups.emplace_back(std::nullopt);
      } else {
        match.groups.emplace_back(subject.substr(start, end - start));
      }
    }
    match.start = vector[0];
    match.end = vector[1];
    return match;
  }
};

Regex::Regex(std::string_view pattern, uint32_t flags) : compiled_(std::make_unique<Compiled>()) {
  uint32_t options = PCRE2_DOTALL | PCRE2_DOLLAR_ENDONLY;
  if (flags & kCaseless) options |= PCRE2_CASELESS;
  if (flags & kUtf) options |= PCRE2_UTF;
  compiled_->utf = (flags & kUtf) != 0;
  int error = 0;
  PCRE2_SIZE offset = 0;
  compiled_->code = Compile(pattern, options, error, offset);
  if (!compiled_->code) throw ERegexError(ErrorText(error) + " at offset " + std::to_string(offset));
  compiled_->FindRequired();
  compiled_->pattern.assign(pattern);
  compiled_->options = options;
  compiled_->context.reset(pcre2_match_context_create(nullptr));
  compiled_->shortContext.reset(pcre2_match_context_create(nullptr));
  if (!compiled_->context || !compiled_->shortContext) throw std::bad_alloc();
  pcre2_set_match_limit(compiled_->context.get(), kMatchLimit);
  pcre2_set_heap_limit(compiled_->context.get(), kHeapLimitKiB);
  pcre2_set_match_limit(compiled_->shortContext.get(), kShortMatchLimit);
  pcre2_set_heap_limit(compiled_->shortContext.get(), kHeapLimitKiB);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

size_t Regex::GroupCount() const { return CaptureCount(compiled_->code.get()); }

std::optional<RegexMatch> Regex::Find(std::string_view subject, size_t from) const {
  MatchClock clock;
  return compiled_->Find(subject, from, clock);
}

bool Regex::Matches(std::string_view subject, bool checkedUtf8) const {
  // Room for the whole match only: no group is read.
  std::unique_ptr<pcre2_match_data, DataFree> data(pcre2_match_data_create(1, nullptr));
  if (!data) throw std::bad_alloc();
  MatchClock clock;
  int result = compiled_->Match(subject, 0, data.get(), checkedUtf8 && compiled_->utf ? PCRE2_NO_UTF_CHECK : 0, clock);
  if (result == PCRE2_ERROR_NOMATCH) return false;
  // 0 only says the vector was too small for the groups: there was a match.
  if (result < 0) throw ERegexError(ErrorText(result));
  return true;
}

std::vector<RegexMatch> Regex::FindAll(std::string_view subject) const {
  // One clock for every search: the time bound is the whole call's, not each search's.
  MatchClock clock;
  std::vector<RegexMatch> matches;
  size_t from = 0;
  while (auto match = compiled_->Find(subject, from, clock)) {
    size_t next = match->end;
    if (match->end == match->start) {
      // Step over one whole character so that the next search starts on a character boundary.
      if (next >= subject.size()) {
        matches.push_back(std::move(*match));
        break;
      }
      ++next;
      if (compiled_->utf) {
        while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80) ++next;
      }
    }
    matches.push_back(std::move(*match));
    from = next;
  }
  return matches;
}

}  // namespace rz::text
