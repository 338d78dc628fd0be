// UTF-8 decoding of a child's output, trimming, and the usable-name test.
#include <gtest/gtest.h>

#include <errno.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "console_user_check.h"
#include "eintr.h"
#include "log_format.h"
#include "trim.h"
#include "utf8.h"
#include "utf8_decoder.h"

namespace cuc {
namespace {

using namespace std::string_literals;

// ----- usable names -----

TEST(UsableUserName, PlaceholdersAbsentAndEmptyAreNotUsable) {
  // Spelled out here, not taken from the tool's own list, so that a name
  // dropped from or misspelt in that list makes this fail.
  for (const char* placeholder : {"NULL", "nil", "(null)", "<none>", "<null>", "root"}) {
    EXPECT_FALSE(IsUsableUserName(std::string(placeholder))) << placeholder;
  }
  EXPECT_FALSE(IsUsableUserName(std::nullopt));
  EXPECT_FALSE(IsUsableUserName(""s));
}

TEST(UsableUserName, NearMissesAreUsable) {
  // Comparisons are exact, case-sensitive and over the whole text.
  for (const char* name : {"Root", "ROOT", "null", "none", "Nil", "nil ", "root\n", "<NULL>", "alice"}) {
    EXPECT_TRUE(IsUsableUserName(std::string(name))) << '"' << name << '"';
  }
}

// ----- trimming -----

struct TrimCase {
  const char* why;
  std::string input;
  std::string expected;
};

TEST(TrimLookupResult, LineEndsThenBlanks) {
  const std::vector<TrimCase> cases = {
      {"console owner with line end", "alice\n", "alice"},
      {"blank before line end: both go", "alice \n", "alice"},
      {"blank after line end shields it", "alice\n ", "alice\n"},
      {"blank before leading line end shields it", " \nalice", "\nalice"},
      {"tabs and CRLF", " \talice\r\n", "alice"},
      {"vertical tab and form feed are line ends", "\v\falice\f", "alice"},
      {"NEL and LINE SEPARATOR", "\u2028alice\u0085", "alice"},
      {"PARAGRAPH SEPARATOR then blank", "\u2029 alice", "alice"},
      {"NO-BREAK SPACE and IDEOGRAPHIC SPACE", "\u00a0alice\u3000", "alice"},
      {"EN QUAD to HAIR SPACE, NNBSP, MMSP, OGHAM", "\u2000\u200a\u202f\u205f\u1680alice", "alice"},
      {"inner blanks stay", "al ice\n", "al ice"},
      {"ZERO WIDTH SPACE is no blank", "\u200balice\u200b", "\u200balice\u200b"},
      {"BOM is no blank", "\ufeffalice", "\ufeffalice"},
      {"LINE SEPARATOR is no blank", " \u2028 ", "\u2028"},
      {"only line ends", "\n\r\n", ""},
      {"empty", "", ""},
      {"cut-off character at the end stays", "alice\xe2\x80", "alice\xe2\x80"},
      // The last character is looked for from the end; what is found must
      // end the text, and the search must stop at its start.
      {"NEL followed by a stray continuation byte stays", "x\xc2\x85\x80", "x\xc2\x85\x80"},
      {"continuation bytes alone stay", "\x80\x80", "\x80\x80"},
  };
  for (const TrimCase& c : cases) {
    EXPECT_EQ(TrimLookupResult(c.input), c.expected) << c.why;
  }
}

TEST(TrimLookupResult, AbsentStaysAbsent) { EXPECT_EQ(TrimLookupResult(std::nullopt), std::nullopt); }

// ----- streaming decoder -----

struct Decoded {
  std::string text;
  int malformed = 0;
};

// One read's worth: what it added to the output, and what it dropped.
Decoded DecodeOne(Utf8StreamDecoder& decoder, std::string_view chunk) {
  Decoded d;
  d.malformed = decoder.Decode(chunk, d.text);
  return d;
}

// Feeds `chunks` in order and returns the text and the malformed count.
Decoded DecodeAll(const std::vector<std::string>& chunks) {
  Utf8StreamDecoder decoder;
  Decoded all;
  for (const std::string& chunk : chunks) all.malformed += decoder.Decode(chunk, all.text);
  all.malformed += decoder.Finish();
  return all;
}

const std::string kMixed = "a\u00e9b\u20acc\U0001F600d\0e"s;  // 1- to 4-byte characters, and NUL

TEST(Utf8StreamDecoder, EverySplitPointKeepsTheText) {
  for (std::size_t split = 0; split <= kMixed.size(); ++split) {
    const auto r = DecodeAll({kMixed.substr(0, split), kMixed.substr(split)});
    EXPECT_EQ(r.text, kMixed) << "split at " << split;
    EXPECT_EQ(r.malformed, 0) << "split at " << split;
  }
}

TEST(Utf8StreamDecoder, MalformedChunkIsDroppedWholeAndCountedOnce) {
  const std::vector<std::pair<const char*, std::string>> malformed = {
      {"overlong two-byte", "\xc0\xaf"},
      {"overlong two-byte C1", "\xc1\xbf"},
      {"overlong three-byte", "\xe0\x80\xaf"},
      {"overlong four-byte", "\xf0\x80\x80\xaf"},
      {"high surrogate", "\xed\xa0\x80"},
      {"low surrogate", "\xed\xbf\xbf"},
      {"above U+10FFFF", "\xf4\x90\x80\x80"},
      {"lead F5", "\xf5\x80\x80\x80"},
      {"byte FF", "\xff"},
      {"stray continuation", "\x80"},
      {"lead followed by ASCII", "\xc3" "A"},
      {"three-byte lead cut by ASCII", "\xe2\x82" "A"},
      {"third byte of three out of range", "\xe2\x82\xc0"},
      {"fourth byte of four out of range", "\xf0\x9f\x98\xff"},
      {"third byte of four out of range", "\xf0\x9f\x28\x80"},
  };
  for (const auto& [why, bad] : malformed) {
    Utf8StreamDecoder decoder;
    const auto r = DecodeOne(decoder, "ok" + bad + "ok");
    EXPECT_EQ(r.text, "") << why;
    EXPECT_EQ(r.malformed, 1) << why;
    // The decoder carries nothing of it into the next read.
    const auto next = DecodeOne(decoder, "next");
    EXPECT_EQ(next.text, "next") << why;
    EXPECT_EQ(next.malformed, 0) << why;
    EXPECT_EQ(decoder.Finish(), 0) << why;
  }
}

// Reads in a row, each case a sequence of them: the text they add up to and
// the pieces dropped, the end of the output (Finish) included.
TEST(Utf8StreamDecoder, ReadsInARowAddUpToTheTextAndTheDroppedPieces) {
  struct Case {
    const char* why;
    std::vector<std::string> reads;
    std::string text;
    int malformed;
  };
  std::vector<std::string> one_byte_reads;
  for (const char c : kMixed) one_byte_reads.emplace_back(1, c);
  // Runs longer than eight bytes on both sides of each kind of character.
  const std::string run(21, 'x');
  const std::string long_runs = run + "\u00e9" + run + "\u20ac" + run + "\U0001F600" + run;
  const std::vector<Case> cases = {
      {"one-byte reads", one_byte_reads, kMixed, 0},
      {"long ASCII runs around multibyte characters", {long_runs}, long_runs, 0},
      {"a surrogate after a long ASCII run", {run + "\xed\xa0\x80" + run}, "", 1},
      {"a malformed read leaves the output before it alone", {"kept", "abc\xff"}, "kept", 1},
      {"a character cut off at the end is dropped once", {"ab\xe2\x82"}, "ab", 1},
      // One read can cost two lines.
      {"a broken held-back character, then a malformed read: two pieces", {"\xe2\x82", "A\xff"}, "", 2},
  };
  for (const Case& c : cases) {
    const auto r = DecodeAll(c.reads);
    EXPECT_EQ(r.text, c.text) << c.why;
    EXPECT_EQ(r.malformed, c.malformed) << c.why;
  }
}

TEST(Utf8StreamDecoder, CharacterHeldBackAcrossTwoReads) {
  struct Case {
    const char* why;
    std::string first, second;
    std::string first_text, second_text;
    int second_malformed;
  };
  const std::vector<Case> cases = {
      {"completed by the next read", "x\xe2\x82", "\xacy", "x", "\u20acy", 0},
      {"not completed: costs only itself", "x\xe2\x82", "yz", "x", "yz", 1},
      {"completed into a malformed read: goes with it", "x\xc3", "\xa9y\xff", "x", "", 1},
  };
  for (const Case& c : cases) {
    Utf8StreamDecoder decoder;
    EXPECT_EQ(DecodeOne(decoder, c.first).text, c.first_text) << c.why;
    const Decoded second = DecodeOne(decoder, c.second);
    EXPECT_EQ(second.text, c.second_text) << c.why;
    EXPECT_EQ(second.malformed, c.second_malformed) << c.why;
    EXPECT_EQ(decoder.Finish(), 0) << c.why;
  }
}

}  // namespace
}  // namespace cuc

namespace cuc {
namespace {

// ----- the character scanner against a reference -----

// Independent of the scanner's table of second-byte ranges: a sequence is
// well-formed when its bits make a Unicode scalar value whose shortest
// encoding has exactly its length.
std::size_t LengthByLeadBits(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}
std::size_t ShortestEncodingLength(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }
bool IsScalarValue(char32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

Utf8Character Reference(const unsigned char* bytes, std::size_t size) {
  using Status = Utf8Character::Status;
  const std::size_t length = LengthByLeadBits(bytes[0]);
  if (length == 0) return {Status::kMalformed, 0, 0};
  const char32_t lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t low = bytes[0] & lead_bits[length];
  char32_t high = low;
  for (std::size_t i = 1; i < length; ++i) {
    if (i < size) {
      if ((bytes[i] & 0xC0) != 0x80) return {Status::kMalformed, 0, 0};
      low = (low << 6) | (bytes[i] & 0x3F);
      high = (high << 6) | (bytes[i] & 0x3F);
    } else {
      low = low << 6;
      high = (high << 6) | 0x3F;
    }
  }
  if (length <= size) {
    if (!IsScalarValue(low) || ShortestEncodingLength(low) != length) return {Status::kMalformed, 0, 0};
    return {Status::kComplete, length, low};
  }
  // Cut off: truncated only if some ending of it is well-formed.
  const char32_t min = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
  const char32_t max = length == 2 ? 0x7FF : length == 3 ? 0xFFFF : 0x10FFFF;
  const char32_t from = std::max(low, min), to = std::min(high, max);
  const bool only_surrogates = from >= 0xD800 && to <= 0xDFFF;
  if (from > to || only_surrogates) return {Status::kMalformed, 0, 0};
  return {Status::kTruncated, 0, 0};
}

::testing::AssertionResult SameAsReference(const unsigned char* bytes, std::size_t size) {
  const Utf8Character got = ScanUtf8Character({reinterpret_cast<const char*>(bytes), size});
  const Utf8Character want = Reference(bytes, size);
  const bool same = got.status == want.status &&
                    (want.status != Utf8Character::Status::kComplete ||
                     (got.length == want.length && got.code_point == want.code_point));
  if (same) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "bytes";
  for (std::size_t i = 0; i < size; ++i) failure << ' ' << std::hex << static_cast<int>(bytes[i]);
  return failure << ": status " << static_cast<int>(got.status) << " length " << got.length << ", reference status "
                 << static_cast<int>(want.status) << " length " << want.length;
}

TEST(ScanUtf8Character, AgreesWithAReferenceOnEverySequenceOfUpToThreeBytes) {
  int mismatches = 0;
  unsigned char bytes[3];
  for (std::uint32_t n = 0; n < (1u << 24) && mismatches < 10; ++n) {
    bytes[0] = static_cast<unsigned char>(n >> 16);
    bytes[1] = static_cast<unsigned char>(n >> 8);
    bytes[2] = static_cast<unsigned char>(n);
    // Every one-byte and two-byte sequence is a prefix of some three-byte one.
    for (const std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
      if (size < 3 && (n & ((1u << (8 * (3 - size))) - 1)) != 0) continue;
      const auto result = SameAsReference(bytes, size);
      if (!result) {
        ADD_FAILURE() << result.message();
        ++mismatches;
      }
    }
  }
}

TEST(ScanUtf8Character, AgreesWithAReferenceOnFourByteSequences) {
  // Every lead and second byte, with third and fourth bytes at and around
  // the edges of the continuation range; then a spread of all the rest.
  int mismatches = 0;
  auto check = [&](unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
    const unsigned char bytes[4] = {a, b, c, d};
    const auto result = SameAsReference(bytes, 4);
    if (!result && mismatches++ < 10) ADD_FAILURE() << result.message();
  };
  const unsigned char edges[] = {0x00, 0x7F, 0x80, 0x81, 0xA5, 0xBE, 0xBF, 0xC0, 0xFF};
  for (int a = 0xE0; a <= 0xFF; ++a) {
    for (int b = 0; b <= 0xFF; ++b) {
      for (const unsigned char c : edges) {
        for (const unsigned char d : edges) check(static_cast<unsigned char>(a), static_cast<unsigned char>(b), c, d);
      }
    }
  }
  std::uint32_t state = 12345;
  for (int i = 0; i < 1000000; ++i) {
    state = state * 1664525u + 1013904223u;
    check(static_cast<unsigned char>(0xF0 | (state >> 29)), static_cast<unsigned char>(state >> 8),
          static_cast<unsigned char>(state >> 16), static_cast<unsigned char>(state));
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(Utf8StreamDecoder, BoundaryCharactersDecodeWholeAndIllFormedOnesAreDropped) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"\u007F", true},          {"\u0080", true},         {"\u07FF", true},
      {"\u0800", true},          {"\uD7FF", true},         {"\uE000", true},
      {"\uFFFF", true},          {"\U00010000", true},     {"\U0010FFFF", true},
      {"\xC1\xBF", false},       {"\xE0\x9F\xBF", false},  {"\xF0\x8F\xBF\xBF", false},  // overlong
      {"\xED\xA0\x80", false},   {"\xED\xBF\xBF", false},                                // surrogates
      {"\xF4\x90\x80\x80", false}, {"\xF5\x80\x80\x80", false},                          // above U+10FFFF
  };
  for (const auto& [bytes, well_formed] : cases) {
    const auto r = DecodeAll({"<" + bytes + ">"});
    EXPECT_EQ(r.text, well_formed ? "<" + bytes + ">" : "") << ::testing::PrintToString(bytes);
    EXPECT_EQ(r.malformed, well_formed ? 0 : 1) << ::testing::PrintToString(bytes);
  }
}

// ----- retrying interrupted calls -----

TEST(RetryOnEintr, RetriesOnlyAnInterruptedFailure) {
  struct Case {
    const char* why;
    std::vector<int> results;  // what each call returns; a call returning -1 sets errno to EINTR
    int stale_errno;           // errno before the first call
    int calls;
    int result;
  };
  for (const Case& c : {
           Case{"interrupted twice, then done", {-1, -1, 7}, 0, 3, 7},
           Case{"done at once though errno still holds an old EINTR", {0, 5}, EINTR, 1, 0},
           Case{"another failure is returned as it is", {-2}, 0, 1, -2},
       }) {
    int calls = 0;
    errno = c.stale_errno;
    const int result = RetryOnEintr([&] {
      const int r = c.results[static_cast<std::size_t>(calls++)];
      if (r == -1) errno = EINTR;
      return r;
    });
    EXPECT_EQ(calls, c.calls) << c.why;
    EXPECT_EQ(result, c.result) << c.why;
  }
}

// ----- control characters in log values -----

TEST(AppendWithControlsEscaped, ReadsNothingPastTheEndOfItsView) {
  // The view ends between the two bytes of U+0085: the byte after it is not
  // its to read, so the lone C2 stays as it is.
  const std::string buffer = "a\xc2\x85";
  std::string out;
  AppendWithControlsEscaped(out, std::string_view(buffer.data(), 2));
  EXPECT_EQ(out, "a\xc2");
  out.clear();
  AppendWithControlsEscaped(out, buffer);
  EXPECT_EQ(out, "a\\u0085");
}

}  // namespace
}  // namespace cuc
