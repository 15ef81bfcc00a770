// Identifier spellings: snake_case for Python names, CamelCase for native setting names.
#pragma once

#include <string>
#include <string_view>

namespace rz {

// Characters other than ASCII letters, digits and "_" are dropped (and mark a boundary); "_" is
// inserted at lower-to-upper, letter-to-digit and digit-to-letter boundaries and before the last
// capital of a run followed by a lower-case letter; runs of "_" collapse; all in lower case.
std::string ToSnakeCase(std::string_view identifier);
// Characters other than ASCII letters and digits are dropped and capitalise the next letter, as
// does a digit; other letters after a capital are lowered.
std::string ToCamelCase(std::string_view identifier, bool capitalizeFirst);

}  // namespace rz
