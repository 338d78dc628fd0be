#include "utf8_decoder.h"

#include <cstdint>
#include <cstring>

#include "utf8.h"

namespace cuc {

namespace {

using Status = Utf8Character::Status;

// Skips the ASCII run at `pos`, eight bytes at a time where it can: nearly
// all output of the lookups is ASCII.
std::size_t SkipAscii(std::string_view text, std::size_t pos) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  while (pos + 8 <= text.size()) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + pos, sizeof word);
    if (word & kHighBits) break;
    pos += 8;
  }
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
  return pos;
}

// Length of the longest prefix of `text` made of complete characters, or
// npos when `text` holds malformed bytes. A truncated character may follow
// the prefix only at the very end.
std::size_t CompletePrefixLength(std::string_view text) {
  std::size_t pos = 0;
  while ((pos = SkipAscii(text, pos)) < text.size()) {
    const Utf8Character c = ScanUtf8Character(text.substr(pos));
    if (c.status == Status::kMalformed) return std::string_view::npos;
    if (c.status == Status::kTruncated) break;
    pos += c.length;
  }
  return pos;
}

}  // namespace

int Utf8StreamDecoder::Decode(std::string_view chunk, std::string& out) {
  const std::size_t out_before = out.size();
  int malformed = 0;
  std::size_t pos = 0;

  // First finish the character the previous read cut off, a byte at a time.
  while (!pending_.empty() && pos < chunk.size()) {
    pending_.push_back(chunk[pos]);
    const Utf8Character c = ScanUtf8Character(pending_);
    if (c.status == Status::kMalformed) {
      // This byte does not continue it: the held-back bytes were a broken
      // character, and this byte is decoded with the rest of the chunk.
      pending_.clear();
      ++malformed;
      break;
    }
    ++pos;
    if (c.status == Status::kComplete) {
      out.append(pending_);
      pending_.clear();
    }
  }

  const std::string_view rest = chunk.substr(pos);
  const std::size_t complete = CompletePrefixLength(rest);
  if (complete == std::string_view::npos) {
    out.resize(out_before);  // nothing of a malformed chunk is kept
    return malformed + 1;
  }
  out.append(rest.substr(0, complete));
  pending_.append(rest.substr(complete));
  return malformed;
}

int Utf8StreamDecoder::Finish() {
  if (pending_.empty()) return 0;
  pending_.clear();
  return 1;
}

}  // namespace cuc
