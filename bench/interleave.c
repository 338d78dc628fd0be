/* Times whole processes in interleaved rounds: each round runs every
 * program once, in an order that reverses from one round to the next, so a
 * drift of a shared machine (minutes apart, one run can take a third longer)
 * hits them all alike. Prints each program's mean and median, and the
 * median over the rounds of its time against the first program's in the
 * same round: the figure that still holds on a busy machine.
 * Usage: interleave ROUNDS PROGRAM... (each run without arguments, its
 * output to /dev/null). */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { kWarmUpRounds = 20 };

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static int by_value(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double median(double* values, size_t count) {
  qsort(values, count, sizeof *values, by_value);
  return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

/* One run's wall time in milliseconds; negative when it could not run. */
static double run_once(const char* program, const posix_spawn_file_actions_t* quiet) {
  char* argv[] = {(char*)program, NULL};
  const double start = now_ms();
  pid_t pid;
  if (posix_spawn(&pid, program, quiet, NULL, argv, environ) != 0) return -1;
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return now_ms() - start;
}

int main(int argc, char** argv) {
  if (argc < 3 || atoi(argv[1]) < 1) {
    fprintf(stderr, "usage: %s ROUNDS PROGRAM...\n", argv[0]);
    return 2;
  }
  const size_t rounds = (size_t)atoi(argv[1]), programs = (size_t)argc - 2;
  double* times = malloc(rounds * programs * sizeof *times);
  double* column = malloc(rounds * sizeof *column);
  posix_spawn_file_actions_t quiet;
  if (times == NULL || column == NULL || posix_spawn_file_actions_init(&quiet) != 0 ||
      posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) != 0 ||
      posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0) != 0) {
    perror("interleave");
    return 1;
  }
  for (long round = -kWarmUpRounds; round < (long)rounds; ++round) {
    for (size_t k = 0; k < programs; ++k) {
      const size_t which = round % 2 ? programs - 1 - k : k;
      const double ms = run_once(argv[2 + which], &quiet);
      if (ms < 0) {
        fprintf(stderr, "interleave: cannot run %s\n", argv[2 + which]);
        return 1;
      }
      if (round >= 0) times[(size_t)round * programs + which] = ms;
    }
  }
  for (size_t p = 0; p < programs; ++p) {
    double sum = 0;
    for (size_t r = 0; r < rounds; ++r) sum += column[r] = times[r * programs + p];
    const double mid = median(column, rounds);
    for (size_t r = 0; r < rounds; ++r) column[r] = times[r * programs + p] / times[r * programs];
    printf("%s: mean %.3f ms, median %.3f ms, against %s %.3f (median of %zu rounds)\n", argv[2 + p],
           sum / (double)rounds, mid, argv[2], median(column, rounds), rounds);
  }
  return 0;
}
