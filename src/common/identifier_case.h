// Identifier spellings: snake_case for Python names, CamelCase for native setting names.
#pragma once

#include <string>
#include <string_view>

namespace rz {

// Characters other than ASCII letters, digits and "_" are dropped; "_" is inserted between the
// characters kept wherever a lower-case letter is followed by a capital, or a letter by a digit;
// the "_" of the identifier are kept; all in lower case.
std::string ToSnakeCase(std::string_view identifier);
// Characters other than ASCII letters and digits are dropped and capitalise the next letter, as
// does a digit; other letters after a capital are lowered.
std::string ToCamelCase(std::string_view identifier, bool capitalizeFirst);

}  // namespace rz
