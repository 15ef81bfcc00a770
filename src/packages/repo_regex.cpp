// PCRE2 with match and depth limits, so that a hostile pattern cannot stall a search.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "packages/repo_regex.h"

#include <pcre2.h>

namespace rz {
namespace {

constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 10'000;

}  // namespace

struct BoundedRegex::Compiled {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  ~Compiled() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

std::optional<BoundedRegex> BoundedRegex::Compile(std::string_view pattern, bool caseless) {
  auto compiled = std::make_shared<Compiled>();
  int error = 0;
  PCRE2_SIZE offset = 0;
  // Texts are UTF-8; invalid sequences in an index must not fail the match, so UTF checks are off.
  uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | (caseless ? PCRE2_CASELESS : 0);
  compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                                 &offset, nullptr);
  if (!compiled->code) return std::nullopt;
  pcre2_jit_compile(compiled->code, PCRE2_JIT_COMPLETE);  // an interpreter fallback is fine
  compiled->context = pcre2_match_context_create(nullptr);
  if (!compiled->context) return std::nullopt;
  pcre2_set_match_limit(compiled->context, kMatchLimit);
  pcre2_set_depth_limit(compiled->context, kDepthLimit);
  return BoundedRegex(std::move(compiled));
}

bool BoundedRegex::Search(std::string_view text) const {
  // Match data is per call: one compiled expression may serve several threads.
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(compiled_->code, nullptr), pcre2_match_data_free);
  if (!data) return false;
  int rc = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(),
                       compiled_->context);
  return rc >= 0;
}

}  // namespace rz
