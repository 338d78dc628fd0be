// Fuzz target for the streaming UTF-8 decoder and trimming. It checks
// properties against a reference validator and character tables of its own,
// so that it does not share code with what it tests.
//
// Input: byte 0 gives the number of read sizes (1 to 8); then two bytes per
// size (1 to 1024 each); the rest is the output of a pretend child, cut into
// reads of those sizes in turn.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "trim.h"
#include "utf8_decoder.h"

namespace {

using cuc::Utf8StreamDecoder;

[[noreturn]] void Fail(const char* property) {
  std::fprintf(stderr, "property violated: %s\n", property);
  std::abort();
}

void Check(bool holds, const char* property) {
  if (!holds) Fail(property);
}

// Decodes strict UTF-8 into code points; false on any malformed byte.
bool ReferenceDecode(std::string_view s, std::vector<char32_t>* out) {
  static constexpr std::uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
  for (std::size_t i = 0; i < s.size();) {
    const auto lead = static_cast<unsigned char>(s[i]);
    int extra;
    std::uint32_t cp;
    if (lead < 0x80) {
      extra = 0, cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, cp = lead & 0x07;
    } else {
      return false;
    }
    for (int k = 1; k <= extra; ++k) {
      if (i + static_cast<std::size_t>(k) >= s.size()) return false;
      const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (out != nullptr) out->push_back(cp);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

bool IsValid(std::string_view s) { return ReferenceDecode(s, nullptr); }

bool InTable(char32_t c, const std::vector<char32_t>& table) {
  for (char32_t t : table) {
    if (t == c) return true;
  }
  return false;
}

const std::vector<char32_t> kNewlines = {0x0A, 0x0B, 0x0C, 0x0D, 0x85, 0x2028, 0x2029};
const std::vector<char32_t> kBlanks = {0x09,   0x20,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                       0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x202F, 0x205F, 0x3000};

bool AllMembers(std::string_view s, const std::vector<char32_t>& table) {
  std::vector<char32_t> cps;
  if (!ReferenceDecode(s, &cps)) return false;
  for (char32_t c : cps) {
    if (!InTable(c, table)) return false;
  }
  return true;
}

// One trimming pass: a piece of the input, with only members of the set
// around it, idempotent, and no member left at a well-formed end.
void CheckTrimPass(std::string_view text, bool (*in_set)(char32_t), const std::vector<char32_t>& table) {
  const std::string_view kept = cuc::TrimCharacters(text, in_set);
  Check(kept.data() >= text.data() && kept.data() + kept.size() <= text.data() + text.size(),
        "trimming returns a piece of its input");
  const auto front = static_cast<std::size_t>(kept.data() - text.data());
  Check(AllMembers(text.substr(0, front), table), "trimming removes only members of its set (front)");
  Check(AllMembers(text.substr(front + kept.size()), table), "trimming removes only members of its set (back)");
  Check(cuc::TrimCharacters(kept, in_set) == kept, "trimming is idempotent");
  std::vector<char32_t> cps;
  if (!kept.empty() && ReferenceDecode(kept, &cps)) {
    Check(!InTable(cps.front(), table) && !InTable(cps.back(), table), "trimming leaves no member at either end");
  }
}

void CheckTrimming(std::string_view text) {
  CheckTrimPass(text, cuc::IsNewlineCharacter, kNewlines);
  CheckTrimPass(text, cuc::IsWhitespaceCharacter, kBlanks);
  const cuc::OptionalText both = cuc::TrimLookupResult(std::string(text));
  Check(both.has_value(), "a present text stays present");
  const std::string_view lines_trimmed = cuc::TrimCharacters(text, cuc::IsNewlineCharacter);
  Check(*both == cuc::TrimCharacters(lines_trimmed, cuc::IsWhitespaceCharacter), "line ends first, then blanks");
}

struct Decoded {
  std::string text;
  int reports = 0;
};

// Decodes chunks [first, end) with a fresh decoder.
Decoded DecodeFrom(const std::vector<std::string_view>& chunks, std::size_t first) {
  Decoded all;
  Utf8StreamDecoder decoder;
  for (std::size_t i = first; i < chunks.size(); ++i) all.reports += decoder.Decode(chunks[i], all.text);
  all.reports += decoder.Finish();
  return all;
}

bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::size_t> sizes;
  if (!input.empty()) {
    const std::size_t count = 1 + static_cast<unsigned char>(input[0]) % 8;
    input.remove_prefix(1);
    for (std::size_t i = 0; i < count && input.size() >= 2; ++i) {
      const auto value = static_cast<unsigned>(static_cast<unsigned char>(input[0]) << 8 |
                                               static_cast<unsigned char>(input[1]));
      sizes.push_back(1 + value % 1024);
      input.remove_prefix(2);
    }
  }
  if (sizes.empty()) sizes.push_back(1024);

  std::vector<std::string_view> chunks;
  for (std::size_t pos = 0, k = 0; pos < input.size(); ++k) {
    const std::size_t n = std::min(sizes[k % sizes.size()], input.size() - pos);
    chunks.push_back(input.substr(pos, n));
    pos += n;
  }

  // The stream, chunk by chunk.
  Utf8StreamDecoder decoder;
  std::vector<Decoded> per_chunk;
  Decoded stream;
  for (std::string_view chunk : chunks) {
    Decoded r;
    r.reports = decoder.Decode(chunk, r.text);
    Check(IsValid(r.text), "decoded text is valid UTF-8");
    Check(r.reports >= 0 && r.reports <= 2, "a read reports at most its own chunk and one held-back character");
    if (IsAscii(chunk)) {
      Check(r.text.size() >= chunk.size() && r.text.compare(r.text.size() - chunk.size(), chunk.size(), chunk) == 0,
            "an ASCII read is never dropped");
    }
    stream.text += r.text;
    stream.reports += r.reports;
    per_chunk.push_back(r);
  }
  const int finish = decoder.Finish();
  Check(finish == 0 || finish == 1, "end of output reports at most one cut-off character");
  stream.reports += finish;

  if (IsValid(input)) {
    Check(stream.text == input, "valid UTF-8 comes back whole whatever the reads");
    Check(stream.reports == 0, "valid UTF-8 is never reported");
  } else {
    Check(stream.reports >= 1, "malformed input is reported");
  }

  // Each report belongs to its own piece: after an ASCII read nothing is held
  // back, so the rest decodes the same from a fresh start, with the same
  // number of reports. A report repeated for a later read would differ.
  int checked = 0;
  for (std::size_t i = 0; i + 1 < chunks.size() && checked < 4; ++i) {
    if (!IsAscii(chunks[i])) continue;
    ++checked;
    Decoded tail_stream;
    for (std::size_t j = i + 1; j < chunks.size(); ++j) {
      tail_stream.text += per_chunk[j].text;
      tail_stream.reports += per_chunk[j].reports;
    }
    tail_stream.reports += finish;
    const Decoded fresh = DecodeFrom(chunks, i + 1);
    Check(fresh.text == tail_stream.text && fresh.reports == tail_stream.reports,
          "nothing is carried past an ASCII read");
  }

  CheckTrimming(stream.text);
  CheckTrimming(input);  // malformed text too: no crash, still only members removed
  return 0;
}
