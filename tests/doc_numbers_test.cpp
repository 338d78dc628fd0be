// The numbers the documents give, against the ones the code bounds with
// (src/bounds.h): every sentence of a kind that states one must state the
// code's, and each kind must be stated where a reader looks for it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "bounds.h"

namespace cuc {
namespace {

std::string Read(const std::string& relative) {
  std::ifstream in(std::string(CUC_SOURCE_DIR) + "/" + relative);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::vector<std::string> kDocuments = {"README.md", "docs/design.md", "docs/deploying.md",
                                             "console-user-check.1.in",
                                             "examples/deploy-unless-user-at-console.sh"};

std::string N(long long value) { return std::to_string(value); }

// A bound in seconds as the documents write it: whole seconds bare, any
// other part after a point, so that a bound a millisecond off is caught.
std::string Seconds(std::chrono::milliseconds bound) {
  const std::string whole = N(bound.count() / 1000);
  const long long rest = bound.count() % 1000;
  if (rest == 0) return whole;
  std::string fraction = N(1000 + rest).substr(1);
  return whole + "." + fraction;
}

// The exponent of a power of two, or -1 for a number that is none.
int PowerOfTwo(unsigned long value) {
  for (int exponent = 0; exponent < 64; ++exponent) {
    if (value == 1ul << exponent) return exponent;
  }
  return -1;
}

struct Claim {
  const char* what;
  std::regex pattern;               // its numbers as groups
  std::vector<std::string> values;  // what each group must be
  std::vector<std::string> stated_in;
};

TEST(DocumentedNumbers, AreTheCodesOwn) {
  const std::string own = N(kWorstCaseOwnSyslogClient.count());
  const std::string mac = N(kWorstCaseThroughSyslog.count());
  const std::string lookup = Seconds(kLookupTimeout);
  const std::vector<std::string> words = {"zero", "one", "two", "three", "four", "five",
                                          "six", "seven", "eight", "nine", "ten"};
  ASSERT_LT(static_cast<std::size_t>(kEntriesOutsideLookups), words.size());
  const std::string entries = words[kEntriesOutsideLookups];
  const std::vector<Claim> claims = {
      {"the worst case, own client and Mac", std::regex(R"((\d+) s, (\d+) s on a Mac)"), {own, mac},
       {"README.md", "docs/deploying.md"}},
      {"the worst case in the design's table", std::regex(R"((\d+) s with the tool's own system log client \(Linux\), (\d+) s through)"),
       {own, mac}, {"docs/design.md"}},
      {"the worst case in the manual page", std::regex(R"(at most (\d+) seconds in all, (\d+) on macOS)"), {own, mac},
       {"console-user-check.1.in"}},
      {"a caller's time limit", std::regex(R"((?:worst case of|longer than) (\d+))"), {mac},
       {"docs/design.md", "console-user-check.1.in"}},
      {"the entries outside the lookups", std::regex(R"(\b([a-z]+) (?:log )?entries (?:outside|around))"), {entries},
       {"docs/deploying.md", "console-user-check.1.in"}},
      {"the entries in the README's worst case", std::regex(R"(second for each of\s+([a-z]+) log entries)"), {entries},
       {"README.md"}},
      {"the lookup's bound", std::regex(R"(lookups? of (?:at most )?([\d.]+) s(?:econds)? each)"), {lookup},
       {"README.md", "docs/deploying.md"}},
      {"the lookup's time", std::regex(R"(lookup has \**([\d.]+) seconds)"), {lookup},
       {"docs/design.md", "console-user-check.1.in"}},
      {"the lookup's kill, before its reap", std::regex(R"(exited by ([\d.]+) s)"), {Seconds(kLookupTimeout - kReapGrace)},
       {"docs/design.md", "console-user-check.1.in"}},
      {"the time kept back for the reap", std::regex(R"(the last (\w+) is kept back)"),
       {kReapGrace == std::chrono::seconds(1) ? "second" : Seconds(kReapGrace) + " s"},
       {"docs/design.md", "console-user-check.1.in"}},
      {"an entry's wait", std::regex(R"(wait(?:s|ing) (?:more than|at most) \**([\d.]+)\** s(?:econds?)?\b)"),
       {Seconds(kLogWriteTimeout)}, {"docs/design.md", "console-user-check.1.in"}},
      {"the timer's repeat", std::regex(R"(and every (\d+) ms after)"), {N(kWriteAlarmRepeat.count())},
       {"docs/design.md"}},
      {"a stalled reader's try", std::regex(R"(each given (\d+) ms)"), {N(kStalledLogTry.count())},
       {"docs/design.md"}},
      {"the descriptor sweep's cap", std::regex(R"(at most 2\^(\d+))"), {N(PowerOfTwo(kDescriptorSweepLimit))},
       {"docs/design.md"}},
      {"the error output passed on", std::regex(R"(the first (\d+) bytes)"), {N(kMaxPassedThroughErrorOutput)},
       {"docs/design.md", "console-user-check.1.in"}},
      {"the chunks", std::regex(R"((\d+) chunks of (\d+) bytes)"), {N(kMaxDecodedChunks), N(kReadChunkSize)},
       {"docs/design.md", "console-user-check.1.in"}},
      {"the malformed lines", std::regex(R"(at most (\d+) (?:such |log )?lines)"), {N(kMaxUndecodableLines)},
       {"docs/design.md"}},
      {"the output cap", std::regex(R"((\d+) bytes is killed)"), {N(kMaxLookupOutput)},
       {"console-user-check.1.in"}},
  };
  for (const Claim& claim : claims) {
    for (const std::string& document : kDocuments) {
      const std::string text = Read(document);
      ASSERT_FALSE(text.empty()) << document << " cannot be read";
      int found = 0;
      for (auto it = std::sregex_iterator(text.begin(), text.end(), claim.pattern); it != std::sregex_iterator();
           ++it) {
        ++found;
        for (std::size_t group = 0; group < claim.values.size(); ++group) {
          EXPECT_EQ((*it)[group + 1].str(), claim.values[group])
              << claim.what << " in " << document << ": \"" << it->str() << "\"";
        }
      }
      const bool expected_here =
          std::find(claim.stated_in.begin(), claim.stated_in.end(), document) != claim.stated_in.end();
      if (expected_here) {
        EXPECT_GT(found, 0) << claim.what << " is not stated in " << document;
      }
    }
  }
}

// The wrapper's default limit: longer than the worst case, as the documents say.
TEST(DocumentedNumbers, TheWrappersLimitOutlastsTheWorstCase) {
  const std::string wrapper = Read("examples/deploy-unless-user-at-console.sh");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(wrapper, match, std::regex(R"(CONSOLE_USER_CHECK_LIMIT:-(\d+)\})")));
  const long limit = std::stol(match[1]);
  EXPECT_GT(limit, kWorstCaseThroughSyslog.count());
  // The grace a check still there at the limit gets before SIGKILL, and
  // its log to be passed on after: the wrapper's own worst case is the
  // limit and twice the grace.
  ASSERT_TRUE(std::regex_search(wrapper, match, std::regex(R"(CONSOLE_USER_CHECK_GRACE:-(\d+)\})")));
  const long grace = std::stol(match[1]);
  for (const auto& [document, phrase] :
       {std::pair{"README.md", "a grace of " + N(grace) + " s"},
        std::pair{"README.md", "the wrapper itself ends\nwithin " + N(limit + 2 * grace) + " s"},
        std::pair{"docs/deploying.md", "ends within\n" + N(limit + 2 * grace) + " s"},
        std::pair{"docs/deploying.md", "after a grace of " + N(grace) + " s"},
        std::pair{"examples/deploy-unless-user-at-console.sh", "after a grace of " + N(grace) + " s SIGKILL"},
        std::pair{"examples/deploy-unless-user-at-console.sh", std::string("within the limit and twice the grace")}}) {
    EXPECT_NE(Read(document).find(phrase), std::string::npos)
        << document << " does not give the wrapper's grace and worst case as \"" << phrase << "\"";
  }
  for (const auto& [document, phrase] : {std::pair{"README.md", "over " + N(limit) + " s"},
                                          std::pair{"docs/deploying.md", "gives " + N(limit) + " s"},
                                          std::pair{"docs/design.md", "gives " + N(limit) + " s"}}) {
    EXPECT_NE(Read(document).find(phrase), std::string::npos)
        << document << " does not give the wrapper's limit as \"" << phrase << "\"";
  }
}

}  // namespace
}  // namespace cuc
