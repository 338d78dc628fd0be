#include "trim.h"

#include "utf8.h"

namespace cuc {

bool IsNewlineCharacter(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool IsWhitespaceCharacter(char32_t c) {
  return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

bool IsContinuationByte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Length of the last character when it is well-formed and in the set, else 0.
std::size_t TrailingMemberLength(std::string_view text, bool (*in_set)(char32_t)) {
  std::size_t start = text.size() - 1;
  while (start > 0 && text.size() - start < 4 && IsContinuationByte(text[start])) --start;
  const Utf8Character c = ScanUtf8Character(text.substr(start));
  const bool whole = c.status == Utf8Character::Status::kComplete && start + c.length == text.size();
  return whole && in_set(c.code_point) ? c.length : 0;
}

}  // namespace

std::string_view TrimCharacters(std::string_view text, bool (*in_set)(char32_t)) {
  while (!text.empty()) {
    const Utf8Character c = ScanUtf8Character(text);
    if (c.status != Utf8Character::Status::kComplete || !in_set(c.code_point)) break;
    text.remove_prefix(c.length);
  }
  while (!text.empty()) {
    const std::size_t length = TrailingMemberLength(text, in_set);
    if (length == 0) break;
    text.remove_suffix(length);
  }
  return text;
}

OptionalText TrimLookupResult(const OptionalText& text) {
  if (!text) return std::nullopt;
  const std::string_view without_line_ends = TrimCharacters(*text, IsNewlineCharacter);
  return std::string(TrimCharacters(without_line_ends, IsWhitespaceCharacter));
}

}  // namespace cuc
