// Trimming of a lookup's output: line ends first, then blanks.
#pragma once

#include <string_view>

#include "optional_text.h"

namespace cuc {

// U+000A..U+000D, U+0085, U+2028, U+2029.
bool IsNewlineCharacter(char32_t c);
// Unicode category Zs, and U+0009.
bool IsWhitespaceCharacter(char32_t c);

// Removes from both ends of UTF-8 text every character in the set.
std::string_view TrimCharacters(std::string_view text, bool (*in_set)(char32_t));

// Line ends from both ends, then blanks from both ends. A blank in front of a
// line end shields it: "name\n " trims to "name\n". Absent stays absent.
OptionalText TrimLookupResult(const OptionalText& text);

}  // namespace cuc
