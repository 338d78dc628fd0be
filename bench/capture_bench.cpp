// Throughput of the output capture against a bare loop of 1024-byte reads of
// the same producer, and the peak memory of a 64 MiB capture.
#include <benchmark/benchmark.h>

#include <errno.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "output_capture.h"

extern char** environ;

namespace {

constexpr long long kMiB = 1 << 20;
// The tool's own output cap is far below what these captures move.
constexpr cuc::CaptureBounds kBounds{cuc::kLookupTimeout, 128 * kMiB};

class DiscardingLogger : public cuc::Logger {
 public:
  void Write(const std::string&) override {}
  void WriteFixed(std::string_view) noexcept override {}
  void PassThrough(std::string_view) override {}
};

void CaptureProducer(benchmark::State& state) {
  const std::string bytes = std::to_string(state.range(0));
  DiscardingLogger log;
  for (auto _ : state) {
    cuc::OptionalText output = cuc::SpawningCommandRunner(log, kBounds).GetOutputForExecution({PRODUCER_PATH, {bytes}});
    if (!output || static_cast<long long>(output->size()) != state.range(0)) state.SkipWithError("short capture");
    benchmark::DoNotOptimize(output);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The floor: spawn the producer, read it 1024 bytes at a time, wait for it.
// Keeping nothing, or (`keep`) appending each read to one string, which is
// the memory cost any capture of the whole output pays.
template <bool keep>
void ReadLoop(benchmark::State& state) {
  std::string bytes = std::to_string(state.range(0));
  std::string path = PRODUCER_PATH;
  char* argv[] = {path.data(), bytes.data(), nullptr};
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) state.SkipWithError("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = -1;
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ) != 0) state.SkipWithError("spawn");
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    char buffer[1024];
    long long total = 0;
    std::string kept;
    for (;;) {
      const ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      total += n;
      if (keep) kept.append(buffer, static_cast<std::size_t>(n));
    }
    benchmark::DoNotOptimize(kept);
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (total != state.range(0)) state.SkipWithError("short read");
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(CaptureProducer)->Arg(1 * kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond)->UseRealTime();
void BareReadLoop(benchmark::State& state) { ReadLoop<false>(state); }
void ReadLoopKeepingOutput(benchmark::State& state) { ReadLoop<true>(state); }
BENCHMARK(BareReadLoop)->Arg(1 * kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReadLoopKeepingOutput)->Arg(1 * kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps bytes per second of each run, to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const auto found = run.counters.find("bytes_per_second");
      if (found != run.counters.end()) rates[run.benchmark_name()] = found->second.value;
    }
  }
  std::map<std::string, double> rates;
};

// ru_maxrss counts bytes on macOS and KiB elsewhere.
#if defined(__APPLE__)
constexpr double kMaxRssUnitsPerMiB = kMiB;
#else
constexpr double kMaxRssUnitsPerMiB = 1024.0;
#endif

// Peak RSS growth of one 64 MiB capture, in a child forked before any
// benchmark has run, so that no heap left resident by them is reused.
std::string MeasurePeakMemory() {
  int fds[2];
  if (pipe(fds) != 0) return "peak memory: no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    DiscardingLogger log;
    const cuc::OptionalText output =
        cuc::SpawningCommandRunner(log, kBounds).GetOutputForExecution({PRODUCER_PATH, {std::to_string(64 * kMiB)}});
    getrusage(RUSAGE_SELF, &after);
    long result[2] = {output ? static_cast<long>(output->size()) : -1, after.ru_maxrss - before.ru_maxrss};
    _exit(write(fds[1], result, sizeof result) == sizeof result ? 0 : 1);
  }
  close(fds[1]);
  long result[2] = {0, 0};
  const bool got = read(fds[0], result, sizeof result) == sizeof result;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!got || result[0] < 0) return "peak memory: capture failed";
  const double output_mib = static_cast<double>(result[0]) / kMiB;
  const double growth_mib = static_cast<double>(result[1]) / kMaxRssUnitsPerMiB;
  const double limit_mib = 2.5 * output_mib + 1.0;
  char line[160];
  std::snprintf(line, sizeof line, "peak memory of a %.0f MiB capture: %.1f MiB (target at most %.1f MiB: %s)",
                output_mib, growth_mib, limit_mib, growth_mib <= limit_mib ? "met" : "MISSED");
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::string peak_memory = MeasurePeakMemory();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto rate = [&](const char* name, const char* size) {
    const auto found = reporter.rates.find(std::string(name) + "/" + size + "/real_time");
    return found == reporter.rates.end() ? 0.0 : found->second;
  };
  for (const char* size : {"1048576", "67108864"}) {
    const double capture = rate("CaptureProducer", size);
    const double bare = rate("BareReadLoop", size);
    const double keeping = rate("ReadLoopKeepingOutput", size);
    if (capture == 0 || bare == 0 || keeping == 0) continue;
    std::printf("capture of %s bytes: %.0f MiB/s; bare read loop %.0f MiB/s, ratio %.3f (target at least 0.9: %s); "
                "read loop keeping the output %.0f MiB/s, ratio %.3f\n",
                size, capture / kMiB, bare / kMiB, capture / bare, capture / bare >= 0.9 ? "met" : "MISSED",
                keeping / kMiB, capture / keeping);
  }
  std::printf("%s\n", peak_memory.c_str());
  benchmark::Shutdown();
  return 0;
}
