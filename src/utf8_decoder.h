// Decodes a child's output read by read as UTF-8. A character cut off at the
// end of one read is held back and completed by the next, so where the reads
// happen to split never costs any text; only malformed bytes do.
#pragma once

#include <string>
#include <string_view>

namespace cuc {

class Utf8StreamDecoder {
 public:
  struct Result {
    std::string text;   // well-formed text, ready to append
    int malformed = 0;  // how many pieces were dropped as malformed
  };

  // A chunk holding malformed bytes is dropped whole and counts once. A held
  // back character that the chunk does not complete counts once on its own.
  Result Decode(std::string_view chunk);

  // At end of output: 1 when an incomplete character was left over (dropped).
  int Finish();

 private:
  std::string pending_;  // start of a character cut off by the last read
};

}  // namespace cuc
