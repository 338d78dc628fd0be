#include "utf8.h"

namespace cuc {

Utf8Character ScanUtf8Character(std::string_view text) {
  using Status = Utf8Character::Status;
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {Status::kComplete, 1, lead};

  std::size_t length = 0;
  char32_t code_point = 0;
  // The second byte's range is narrower after some leads: that is what rules
  // out overlong forms, surrogates and values above U+10FFFF.
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return {Status::kMalformed, 0, 0};
  }

  for (std::size_t i = 1; i < length; ++i) {
    if (i >= text.size()) return {Status::kTruncated, 0, 0};
    const auto byte = static_cast<unsigned char>(text[i]);
    const unsigned char low = i == 1 ? second_low : 0x80;
    const unsigned char high = i == 1 ? second_high : 0xBF;
    if (byte < low || byte > high) return {Status::kMalformed, 0, 0};
    code_point = (code_point << 6) | (byte & 0x3F);
  }
  return {Status::kComplete, length, code_point};
}

}  // namespace cuc
