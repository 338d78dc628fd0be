#include "utf8_decoder.h"

#include "utf8.h"

namespace cuc {

namespace {

using Status = Utf8Character::Status;

// Length of the longest prefix of `text` made of complete characters, or
// npos when `text` holds malformed bytes. A truncated character may follow
// the prefix only at the very end.
std::size_t CompletePrefixLength(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Character c = ScanUtf8Character(text.substr(pos));
    if (c.status == Status::kMalformed) return std::string_view::npos;
    if (c.status == Status::kTruncated) break;
    pos += c.length;
  }
  return pos;
}

}  // namespace

Utf8StreamDecoder::Result Utf8StreamDecoder::Decode(std::string_view chunk) {
  Result result;
  std::size_t pos = 0;

  // First finish the character the previous read cut off, a byte at a time.
  while (!pending_.empty() && pos < chunk.size()) {
    pending_.push_back(chunk[pos]);
    const Utf8Character c = ScanUtf8Character(pending_);
    if (c.status == Status::kMalformed) {
      // This byte does not continue it: the held-back bytes were a broken
      // character, and this byte is decoded with the rest of the chunk.
      pending_.clear();
      ++result.malformed;
      break;
    }
    ++pos;
    if (c.status == Status::kComplete) {
      result.text = std::move(pending_);
      pending_.clear();
    }
  }

  const std::string_view rest = chunk.substr(pos);
  const std::size_t complete = CompletePrefixLength(rest);
  if (complete == std::string_view::npos) {
    result.text.clear();
    ++result.malformed;
    return result;
  }
  result.text.append(rest.substr(0, complete));
  pending_.append(rest.substr(complete));
  return result;
}

int Utf8StreamDecoder::Finish() {
  if (pending_.empty()) return 0;
  pending_.clear();
  return 1;
}

}  // namespace cuc
