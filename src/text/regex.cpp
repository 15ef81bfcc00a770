// PCRE2 behind the Regex class: one compiled code per object, one match context with the limits.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "text/regex.h"

#include <pcre2.h>

namespace rz {
namespace {

// Steps back one match may take. The machine code counts only those, so a long subject costs
// nothing against the limit while a catastrophic pattern such as (a+)+$ reaches it within
// milliseconds; the interpreter, used where machine code cannot be made, counts every step.
constexpr uint32_t kMatchLimit = 10'000'000;
// Memory for what a match must come back to: the interpreter's frames on the heap, the machine
// code's own stack. Both let an ordinary pattern such as (a)*c run over subjects of several
// megabytes; the limit, not the depth of the pattern, is what stops a match.
constexpr uint32_t kHeapLimitKiB = 256 * 1024;
constexpr size_t kJitStackFirstBytes = 32 * 1024;
constexpr size_t kJitStackMostBytes = size_t{256} << 20;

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

}  // namespace

struct Regex::Compiled {
  std::unique_ptr<pcre2_code, CodeFree> code;
  std::unique_ptr<pcre2_match_context, ContextFree> context;
  bool utf = false;
  bool jit = false;

  // One match attempt. The machine code starts on a small stack of the thread's; a subject that
  // outgrows it is matched again on a stack of its own for this attempt, which takes memory only
  // as it is used. One compiled pattern may thus be matched from several threads at once.
  int Match(std::string_view subject, size_t from, pcre2_match_data* data, uint32_t options = 0) const {
    auto text = reinterpret_cast<PCRE2_SPTR>(subject.data());
    int result = pcre2_match(code.get(), text, subject.size(), from, options, data, context.get());
    if (!jit || result != PCRE2_ERROR_JIT_STACKLIMIT) return result;
    std::unique_ptr<pcre2_jit_stack, JitStackFree> stack(
        pcre2_jit_stack_create(kJitStackFirstBytes, kJitStackMostBytes, nullptr));
    std::unique_ptr<pcre2_match_context, ContextFree> own(pcre2_match_context_copy(context.get()));
    if (!stack || !own) throw std::bad_alloc();
    pcre2_jit_stack_assign(own.get(), nullptr, stack.get());
    return pcre2_match(code.get(), text, subject.size(), from, options, data, own.get());
  }
};

Regex::Regex(std::string_view pattern, uint32_t flags) : compiled_(std::make_unique<Compiled>()) {
  uint32_t options = PCRE2_DOTALL | PCRE2_DOLLAR_ENDONLY;
  if (flags & kCaseless) options |= PCRE2_CASELESS;
  if (flags & kUtf) options |= PCRE2_UTF;
  compiled_->utf = (flags & kUtf) != 0;
  int error = 0;
  PCRE2_SIZE offset = 0;
  compiled_->code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                                      &error, &offset, nullptr));
  if (!compiled_->code) throw ERegexError(ErrorText(error) + " at offset " + std::to_string(offset));
  compiled_->context.reset(pcre2_match_context_create(nullptr));
  if (!compiled_->context) throw std::bad_alloc();
  pcre2_set_match_limit(compiled_->context.get(), kMatchLimit);
  pcre2_set_heap_limit(compiled_->context.get(), kHeapLimitKiB);
  // Machine code backtracks far faster and in a fraction of the interpreter's memory; a pattern
  // the JIT compiler cannot take is still matched by the interpreter.
  compiled_->jit = pcre2_jit_compile(compiled_->code.get(), PCRE2_JIT_COMPLETE) == 0;
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

size_t Regex::GroupCount() const {
  uint32_t count = 0;
  pcre2_pattern_info(compiled_->code.get(), PCRE2_INFO_CAPTURECOUNT, &count);
  return count;
}

std::optional<RegexMatch> Regex::Find(std::string_view subject, size_t from) const {
  if (from > subject.size()) return std::nullopt;
  std::unique_ptr<pcre2_match_data, DataFree> data(
      pcre2_match_data_create_from_pattern(compiled_->code.get(), nullptr));
  if (!data) throw std::bad_alloc();
  int result = compiled_->Match(subject, from, data.get());
  if (result == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (result < 0) throw ERegexError(ErrorText(result));
  const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data.get());
  RegexMatch match;
  size_t groups = GroupCount() + 1;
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

bool Regex::Matches(std::string_view subject, bool checkedUtf8) const {
  // Room for the whole match only: no group is read.
  std::unique_ptr<pcre2_match_data, DataFree> data(pcre2_match_data_create(1, nullptr));
  if (!data) throw std::bad_alloc();
  int result = compiled_->Match(subject, 0, data.get(), checkedUtf8 && compiled_->utf ? PCRE2_NO_UTF_CHECK : 0);
  if (result == PCRE2_ERROR_NOMATCH) return false;
  // 0 only says the vector was too small for the groups: there was a match.
  if (result < 0) throw ERegexError(ErrorText(result));
  return true;
}

std::vector<RegexMatch> Regex::FindAll(std::string_view subject) const {
  std::vector<RegexMatch> matches;
  size_t from = 0;
  while (auto match = Find(subject, from)) {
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

}  // namespace rz
