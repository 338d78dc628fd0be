// Decodes a child's output chunk by chunk as UTF-8. A character cut off at
// the end of one chunk is held back and completed by the next, so where the
// chunks happen to split never costs any text; only malformed bytes do.
#pragma once

#include <string>
#include <string_view>

namespace cuc {

class Utf8StreamDecoder {
 public:
  // Appends the chunk's well-formed text to `out` and returns how many
  // pieces were dropped as malformed: a chunk holding malformed bytes is
  // dropped whole and counts once; a held-back character that the chunk does
  // not complete counts once on its own.
  int Decode(std::string_view chunk, std::string& out);

  // At end of output: 1 when an incomplete character was left over (dropped).
  int Finish();

 private:
  std::string pending_;  // start of a character cut off by the last read
};

}  // namespace cuc
