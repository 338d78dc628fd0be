// The numbers the documents give, against the ones the code bounds with
// (src/bounds.h): every sentence of a kind that states one must state the
// code's, and each kind must be stated where a reader looks for it.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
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

// A document's text with every run of white space made one blank, so that a
// phrase matches however its lines are broken.
std::string Flattened(const std::string& text) {
  std::string flat;
  for (const char c : text) {
    const bool blank = c == ' ' || c == '\n' || c == '\t';
    if (!blank) {
      flat += c;
    } else if (!flat.empty() && flat.back() != ' ') {
      flat += ' ';
    }
  }
  return flat;
}

// What every document a reader goes by says, as text to check: the whole of
// each, but of the changelog only its newest section and of the kit's
// scripts only their comments.
std::vector<std::pair<std::string, std::string>> ReadersDocuments() {
  std::vector<std::pair<std::string, std::string>> documents;
  for (const char* name : {"README.md", "console-user-check.1.in"}) documents.emplace_back(name, Read(name));
  // opendir, not std::filesystem: the suite builds for macOS 10.13 too, which lacks it.
  std::vector<std::string> names;
  for (const auto& [folder, ending] : {std::pair{"docs", ".md"}, std::pair{"examples", ".sh"}}) {
    DIR* dir = opendir((std::string(CUC_SOURCE_DIR) + "/" + folder).c_str());
    if (dir == nullptr) continue;
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      const std::string end = ending;
      if (name.size() > end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0) {
        names.push_back(std::string(folder) + "/" + name);
      }
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string text = Read(name);
    if (name.rfind("examples/", 0) == 0) {
      std::string comments;
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);) {
        const auto first = line.find_first_not_of(" \t");
        if (first != std::string::npos && line[first] == '#') comments += line + "\n";
      }
      text = comments;
    }
    documents.emplace_back(name, text);
  }
  const std::string changelog = Read("CHANGELOG.md");
  const auto newest = changelog.find("\n## ");
  const auto next = changelog.find("\n## ", newest + 1);
  documents.emplace_back("CHANGELOG.md", changelog.substr(newest, next - newest));
  return documents;
}

enum class Kind { kTime, kSize, kCount };

struct Quantity {
  Kind kind;
  long double value;  // in microseconds, bytes or units
};

// Stated with a unit, or as a power of two, in any document, however it is
// phrased: each must be a quantity the code names, in its unit (a
// millisecond off is another number), or sit in a passage listed here as
// none of the tool's own, with why. Changing a bound's number in any
// document, alone, is then caught, as is a number no constant stands for.
TEST(DocumentedNumbers, EveryStatedQuantityIsANamedOne) {
  const std::string wrapper = Read("examples/deploy-unless-user-at-console.sh");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(wrapper, match, std::regex(R"(CONSOLE_USER_CHECK_LIMIT:-(\d+)\})")));
  const std::chrono::seconds limit(std::stol(match[1]));
  ASSERT_TRUE(std::regex_search(wrapper, match, std::regex(R"(CONSOLE_USER_CHECK_GRACE:-(\d+)\})")));
  const std::chrono::seconds grace(std::stol(match[1]));
  // The fault sweep's own build of the tool, and its log bound.
  const std::string tests = Read("tests/CMakeLists.txt");
  ASSERT_TRUE(std::regex_search(tests, match, std::regex(R"(CUC_LOG_WRITE_TIMEOUT_MS=(\d+))")));
  const std::chrono::milliseconds sweep_log_bound(std::stol(match[1]));
  using std::chrono::microseconds;
  std::vector<Quantity> named;
  for (const microseconds time :
       {microseconds(kLookupTimeout), microseconds(kLogWriteTimeout), microseconds(kStalledLogTry),
        microseconds(kZoneReadTimeout), microseconds(kReapGrace), microseconds(kFirstExitPause),
        microseconds(kLongestExitPause), microseconds(kClockFailureLead), microseconds(kCallersTimerDueWindow),
        microseconds(kLongestPoll), microseconds(kWriteAlarmRepeat), microseconds(kWorstCaseOwnSyslogClient),
        microseconds(kWorstCaseThroughSyslog), microseconds(kLookupTimeout - kReapGrace),
        microseconds(kEntriesOutsideLookups * kLogWriteTimeout), microseconds(limit), microseconds(grace),
        microseconds(limit + 2 * grace), microseconds(sweep_log_bound)}) {
    named.push_back({Kind::kTime, static_cast<long double>(time.count())});
  }
  for (const std::size_t size : {kReadChunkSize, kMaxLookupOutput, kMaxPassedThroughErrorOutput, kFirstPasswdBuffer,
                                 kMaxPasswdBuffer, kEntryPrefixCapacity, kStampCapacity, kSyslogHeadCapacity,
                                 kSyslogStampCapacity, kFixedEntryTextCapacity, kGapNoteTextCapacity}) {
    named.push_back({Kind::kSize, static_cast<long double>(size)});
  }
  for (const unsigned long count : {static_cast<unsigned long>(kEntriesOutsideLookups),
                                    static_cast<unsigned long>(kLookups), static_cast<unsigned long>(kMaxDecodedChunks),
                                    static_cast<unsigned long>(kMaxUndecodableLines), kDescriptorSweepLimit}) {
    named.push_back({Kind::kCount, static_cast<long double>(count)});
  }
  // A power of two is a count or a size: either will do.
  auto is_named = [&](const Quantity& q) {
    return std::any_of(named.begin(), named.end(), [&](const Quantity& n) {
      return (n.kind == q.kind || (q.kind == Kind::kCount && n.kind == Kind::kSize)) && n.value == q.value;
    });
  };
  struct Unit {
    const char* name;
    Kind kind;
    long double factor;
  };
  // Longest first, as the pattern tries them in this order.
  const Unit units[] = {
      {"milliseconds", Kind::kTime, 1e3L}, {"millisecond", Kind::kTime, 1e3L}, {"seconds", Kind::kTime, 1e6L},
      {"second", Kind::kTime, 1e6L},       {"minutes", Kind::kTime, 6e7L},     {"minute", Kind::kTime, 6e7L},
      {"hours", Kind::kTime, 3.6e9L},      {"hour", Kind::kTime, 3.6e9L},      {"bytes", Kind::kSize, 1},
      {"byte", Kind::kSize, 1},            {"KiB", Kind::kSize, 1024},         {"KB", Kind::kSize, 1024},
      {"MiB", Kind::kSize, 1048576},       {"MB", Kind::kSize, 1048576},       {"entries", Kind::kCount, 1},
      {"log entries", Kind::kCount, 1},    {"log lines", Kind::kCount, 1},     {"`strsample is nil` lines", Kind::kCount, 1},
      {"lines", Kind::kCount, 1},          {"chunks", Kind::kCount, 1},        {"µs", Kind::kTime, 1},
      {"ms", Kind::kTime, 1e3L},           {"min", Kind::kTime, 6e7L},         {"s", Kind::kTime, 1e6L},
      {"h", Kind::kTime, 3.6e9L},
  };
  std::string alternatives;
  for (const Unit& unit : units) alternatives += std::string(alternatives.empty() ? "" : "|") + unit.name;
  // A number not part of a word, a version or a variable ($1), then its
  // unit, apart or joined by a blank, a hyphen or the manual page's "\-".
  const std::regex with_unit(R"((?:^|[^\w.^\\$])(\d+(?:,\d{3})*(?:\.\d+)?)(?: |\\ |\\-|-)?()" + alternatives +
                             R"()(?![A-Za-z0-9_]))");
  const std::regex power(R"(2\^(\d+))");
  // A count after what it counts, as a table cell gives it.
  const std::regex count_after(R"(lines: (\d+)\))");

  // Passages that state no bound of the tool's: from the first phrase to the
  // end of the second (or the first alone), in the flattened text.
  struct NotABound {
    const char* document;
    const char* from;
    const char* to;
    const char* why;
  };
  const NotABound not_bounds[] = {
      {"README.md", "log show --last 1h", nullptr, "how much of the unified log to show"},
      {"docs/deploying.md", "log show --last 1h", nullptr, "how much of the unified log to show"},
      {"console-user-check.1.in", "log show \\-\\-last 1h", nullptr, "how much of the unified log to show"},
      {"docs/deploying.md", "\"occurs every 8 hours\"", nullptr, "Intune's check-in, in Microsoft's words"},
      {"docs/deploying.md", "after 60 minutes", nullptr, "Intune's own limit for a script"},
      {"docs/deploying.md", "about every 15 minutes", nullptr, "Workspace ONE's check-in"},
      {"docs/deploying.md", "at about 9 KB", nullptr, "the wrapper's own size"},
      {"docs/design.md", "a data limit of about 128 KiB", nullptr, "where the dynamic loader fails, measured"},
      {"console-user-check.1.in", "a data limit of about 128 KiB", nullptr, "where the dynamic loader fails, measured"},
      {"docs/development.md", "`capture_bench` times the capture of 1 MiB", "(128 MiB)",
       "what the benchmarks capture, and their own output cap"},
      {"docs/development.md", "Measured on 2026-12-18 on a 15-core", "## Layout", "benchmark results"},
      {"docs/development.md", "60 seconds of fuzzing", nullptr, "the CI's fuzzing time (.ci/run)"},
      {"docs/development.md", "a socket path of 108 bytes", nullptr, "the system's own limit (sun_path)"},
      {"docs/development.md", "Measured on this machine (", "minutes a build", "what one mutation run took"},
      {"docs/development.md", "Measured here (Linux, glibc 2.36", "(8.1 against 8.0 ms)",
       "what linking the C++ runtime in saves, measured"},
      {"docs/platforms.md", "a 72 MB download", "105 MB of libc++", "the cross toolchain's size"},
  };

  for (const auto& read : ReadersDocuments()) {
    // Named, not bound: the lambdas below take it (C++17 lets none take a binding).
    const std::string& document = read.first;
    const std::string& raw = read.second;
    ASSERT_FALSE(raw.empty()) << document << " cannot be read";
    const std::string text = Flattened(raw);
    std::vector<std::pair<std::size_t, std::size_t>> passages;
    for (const NotABound& passage : not_bounds) {
      if (document != passage.document) continue;
      const std::size_t start = text.find(passage.from);
      const std::string to = passage.to != nullptr ? passage.to : passage.from;
      const std::size_t end = start == std::string::npos ? start : text.find(to, start);
      EXPECT_NE(end, std::string::npos) << document << " no longer has \"" << passage.from << "\" (" << passage.why
                                        << "): a listing that stands for nothing";
      if (end != std::string::npos) passages.emplace_back(start, end + to.size());
    }
    auto in_passage = [&](std::size_t at) {
      return std::any_of(passages.begin(), passages.end(), [&](auto p) { return at >= p.first && at < p.second; });
    };
    auto check = [&](const std::smatch& m, const Quantity& q) {
      const std::size_t at = static_cast<std::size_t>(m.position(1));
      if (is_named(q) || in_passage(at)) return;
      ADD_FAILURE() << document << ": \"" << text.substr(at > 40 ? at - 40 : 0, 100) << "\" states " << m.str(0)
                    << ", which is no quantity the code names";
    };
    for (auto it = std::sregex_iterator(text.begin(), text.end(), with_unit); it != std::sregex_iterator(); ++it) {
      std::string digits = (*it)[1].str();
      digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
      const std::string name = (*it)[2].str();
      const Unit& unit = *std::find_if(std::begin(units), std::end(units), [&](const Unit& u) { return name == u.name; });
      check(*it, {unit.kind, std::stold(digits) * unit.factor});
    }
    for (auto it = std::sregex_iterator(text.begin(), text.end(), power); it != std::sregex_iterator(); ++it) {
      check(*it, {Kind::kCount, std::ldexp(1.0L, std::stoi((*it)[1].str()))});
    }
    for (auto it = std::sregex_iterator(text.begin(), text.end(), count_after); it != std::sregex_iterator(); ++it) {
      check(*it, {Kind::kCount, std::stold((*it)[1].str())});
    }
  }
}

}  // namespace
}  // namespace cuc
