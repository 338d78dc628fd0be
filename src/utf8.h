// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

namespace cuc {

struct Utf8Character {
  enum class Status {
    kComplete,   // a whole, well-formed character
    kTruncated,  // a well-formed start that the text ends in the middle of
    kMalformed,  // bytes no well-formed character starts with
  };
  Status status;
  std::size_t length;    // bytes of a complete character
  char32_t code_point;   // of a complete character
};

// Scans the character at the start of a non-empty text.
Utf8Character ScanUtf8Character(std::string_view text);

}  // namespace cuc
