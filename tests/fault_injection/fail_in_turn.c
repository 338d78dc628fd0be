/* Preloaded into the tool by the fault sweep: counts the tool's calls of
 * one function and makes the N-th fail, once or from then on, with the
 * error the sweep names. Each injected failure is recorded, with where it
 * landed, so the sweep knows when N has passed the last call.
 *
 * Set by the environment (read once, at load):
 *   CUC_FAULT_CALL   the function ("malloc", "read", ...)
 *   CUC_FAULT_AT     N, from 1
 *   CUC_FAULT_MODE   "once" or "on"
 *   CUC_FAULT_ERRNO  the errno value to fail with
 *   CUC_FAULT_HITS   a file each injected failure appends a line to:
 *                    "<call> <n> <phase> <in-c-library>", phase being
 *                    "before-main", "main" or "after-main", the last field
 *                    1 when the call came from inside getpwuid_r.
 *   CUC_DELAY_CALL, CUC_DELAY_AT, CUC_DELAY_MS
 *                    hold up the N-th call of a function by that many
 *                    milliseconds before making it, so that a test can land
 *                    an event (a caller's alarm) in the gap before it.
 *   CUC_REALTIME     "<seconds>.<nanoseconds>": what CLOCK_REALTIME reads,
 *                    always, so a test can check the log's stamp.
 *   CUC_RECORD_SLEEPS set: each nanosleep appends "sleep <nanoseconds>",
 *                    what it was asked for, so a test can see the pauses.
 * Without CUC_FAULT_CALL nothing fails and nothing is counted; a line
 * "loaded" is still written, so the sweep can tell that preloading works.
 * With CUC_FAULT_AT 0 nothing fails either, and each call counted appends
 * "count <n>", so that the calls of a run that dies of a signal are
 * counted too; the last line is the count. A sigaction's count line adds
 * where it was called from, "count <n> <return address>", so that the
 * sweep can tell the calls of one loop apart.
 *
 * The count lives in memory shared with forked children, so a call in a
 * lookup's child before its exec counts as the tool's own. Only calls
 * through the dynamic symbol table are seen: the C library's calls to its
 * own internals (syslog(3)'s send, say) are not, allocation aside. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);

enum { kOnce, kFromThenOn };
enum { kBeforeMain, kInMain, kAfterMain };

static struct {
  int fixed_realtime;
  struct timespec realtime;
  int record_sleeps;
  int configured;
  char delay_call[32];
  long delay_at;
  long delay_ms;
  char call[32];
  long at;
  int mode;
  int error;
  char hits[4096];
} config;

/* Shared with forked children; the phase and the getpwuid_r nesting too,
 * since a child inherits them. */
static struct shared_state {
  long count;
  long delay_count;
  int phase;
  int in_c_library;  /* inside getpwuid_r or syslog(3): the C library's own code */
} *shared, fallback_state;

static const char* const kPhaseNames[] = {"before-main", "main", "after-main"};

/* Raw system calls only, through the C library's syscall(2) (this file's
 * own is below): this runs in forked children and inside malloc. */
static long (*raw_syscall)(long, ...);

static void Record(const char* text) {
  if (config.hits[0] == '\0' || raw_syscall == NULL) return;
  const int fd = (int)raw_syscall(SYS_openat, AT_FDCWD, config.hits, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)raw_syscall(SYS_write, fd, text, strlen(text));
  (void)raw_syscall(SYS_close, fd);
}

static void AppendNumber(char* out, long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = (char)('0' + value % 10);
    value /= 10;
  } while (value > 0);
  out += strlen(out);
  while (n > 0) *out++ = digits[--n];
  *out = '\0';
}

static void MaybeDelay(const char* call) {
  if (config.delay_ms <= 0 || strcmp(call, config.delay_call) != 0) return;
  if (__atomic_add_fetch(&shared->delay_count, 1, __ATOMIC_SEQ_CST) != config.delay_at) return;
  struct timespec pause = {config.delay_ms / 1000, (config.delay_ms % 1000) * 1000000L};
  while (raw_syscall(SYS_nanosleep, &pause, &pause) != 0 && errno == EINTR) {
  }
}

/* Whether this call of `call`, made from `site` (a return address, or
 * NULL), is to fail; records it when it is. */
static int ShouldFailFrom(const char* call, const void* site) {
  if (shared != NULL) MaybeDelay(call);
  if (!config.configured || strcmp(call, config.call) != 0) return 0;
  const long n = __atomic_add_fetch(&shared->count, 1, __ATOMIC_SEQ_CST);
  if (config.at == 0) {
    char count[80] = "count ";
    AppendNumber(count, n);
    if (site != NULL) {
      strcat(count, " ");
      AppendNumber(count, (long)((unsigned long)site & 0x7fffffffffffffffUL));
    }
    strcat(count, "\n");
    Record(count);
    return 0;
  }
  const int fail = config.mode == kOnce ? n == config.at : n >= config.at;
  if (!fail) return 0;
  char line[128] = "";
  strcat(line, call);
  strcat(line, " ");
  AppendNumber(line, n);
  strcat(line, " ");
  strcat(line, kPhaseNames[shared->phase]);
  strcat(line, shared->in_c_library ? " 1\n" : " 0\n");
  Record(line);
  return 1;
}

static int ShouldFail(const char* call) { return ShouldFailFrom(call, NULL); }

#define FAIL_WITH(value)      \
  do {                        \
    errno = config.error;     \
    return value;             \
  } while (0)

#define REAL(name) ((__typeof__(&name))Real(#name))

/* The C library's own function, looked up once: a lookup per call could
 * itself allocate, and would shift the counts. */
static void* Real(const char* name) {
  static struct {
    const char* name;
    void* function;
  } known[64];
  size_t i = 0;
  for (; i < sizeof known / sizeof known[0] && known[i].name != NULL; ++i) {
    if (strcmp(known[i].name, name) == 0) return known[i].function;
  }
  void* found = dlsym(RTLD_NEXT, name);
  if (found == NULL) abort();
  if (i < sizeof known / sizeof known[0]) {
    known[i].name = name;
    known[i].function = found;
  }
  return found;
}

__attribute__((constructor(101))) static void Configure(void) {
  void* page = mmap(NULL, sizeof *shared, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  shared = page == MAP_FAILED ? &fallback_state : page;
  raw_syscall = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
  const char* hits = getenv("CUC_FAULT_HITS");
  if (hits != NULL && strlen(hits) < sizeof config.hits) strcpy(config.hits, hits);
  Record("loaded\n");
  const char* realtime = getenv("CUC_REALTIME");
  if (realtime != NULL && strchr(realtime, '.') != NULL) {
    config.realtime.tv_sec = atol(realtime);
    config.realtime.tv_nsec = atol(strchr(realtime, '.') + 1);
    config.fixed_realtime = 1;
  }
  config.record_sleeps = getenv("CUC_RECORD_SLEEPS") != NULL;
  const char* delay_call = getenv("CUC_DELAY_CALL");
  const char* delay_at = getenv("CUC_DELAY_AT");
  const char* delay_ms = getenv("CUC_DELAY_MS");
  if (delay_call != NULL && delay_at != NULL && delay_ms != NULL && strlen(delay_call) < sizeof config.delay_call) {
    strcpy(config.delay_call, delay_call);
    config.delay_at = atol(delay_at);
    config.delay_ms = atol(delay_ms);
  }
  const char* call = getenv("CUC_FAULT_CALL");
  const char* at = getenv("CUC_FAULT_AT");
  const char* mode = getenv("CUC_FAULT_MODE");
  const char* error = getenv("CUC_FAULT_ERRNO");
  if (call == NULL || at == NULL || mode == NULL || error == NULL || strlen(call) >= sizeof config.call) return;
  strcpy(config.call, call);
  config.at = atol(at);
  config.mode = strcmp(mode, "on") == 0 ? kFromThenOn : kOnce;
  config.error = atoi(error);
  config.configured = 1;
}

__attribute__((destructor)) static void ReportCount(void) {
  if (!config.configured || config.at != 0) return;
  char line[64] = "count ";
  AppendNumber(line, shared->count);
  strcat(line, "\n");
  Record(line);
}

/* Wraps main, so each failure says whether the tool's own code was running. */
typedef int (*MainFunction)(int, char**, char**);
static MainFunction real_main;

static int CountedMain(int argc, char** argv, char** envp) {
  shared->phase = kInMain;
  const int status = real_main(argc, argv, envp);
  shared->phase = kAfterMain;
  return status;
}

int __libc_start_main(MainFunction main, int argc, char** argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void* stack_end) {
  real_main = main;
  return REAL(__libc_start_main)(CountedMain, argc, argv, init, fini, rtld_fini, stack_end);
}

/* Allocation. */
void* malloc(size_t size) {
  if (ShouldFail("malloc")) FAIL_WITH(NULL);
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  if (ShouldFail("malloc")) FAIL_WITH(NULL);
  return __libc_calloc(count, size);
}

void* realloc(void* old, size_t size) {
  if (ShouldFail("malloc")) FAIL_WITH(NULL);
  return __libc_realloc(old, size);
}

/* Descriptors and processes. */
int pipe(int fds[2]) {
  if (ShouldFail("pipe")) FAIL_WITH(-1);
  return REAL(pipe)(fds);
}

int pipe2(int fds[2], int flags) {
  if (ShouldFail("pipe")) FAIL_WITH(-1);
  return REAL(pipe2)(fds, flags);
}

pid_t fork(void) {
  if (ShouldFail("fork")) FAIL_WITH(-1);
  return REAL(fork)();
}

int execve(const char* path, char* const argv[], char* const envp[]) {
  if (ShouldFail("execve")) FAIL_WITH(-1);
  return REAL(execve)(path, argv, envp);
}

ssize_t read(int fd, void* buffer, size_t size) {
  if (ShouldFail("read")) FAIL_WITH(-1);
  return REAL(read)(fd, buffer, size);
}

ssize_t write(int fd, const void* buffer, size_t size) {
  if (ShouldFail("write")) FAIL_WITH(-1);
  return REAL(write)(fd, buffer, size);
}

/* A failed close has still closed the descriptor (Linux, and POSIX for EINTR). */
int close(int fd) {
  const int rc = REAL(close)(fd);
  if (ShouldFail("close")) FAIL_WITH(-1);
  return rc;
}

int poll(struct pollfd* fds, nfds_t count, int timeout) {
  if (ShouldFail("poll")) FAIL_WITH(-1);
  return REAL(poll)(fds, count, timeout);
}

int fcntl(int fd, int command, ...) {
  va_list ap;
  va_start(ap, command);
  void* argument = va_arg(ap, void*);
  va_end(ap);
  if (ShouldFail("fcntl")) FAIL_WITH(-1);
  return REAL(fcntl)(fd, command, argument);
}

int dup2(int from, int to) {
  if (ShouldFail("dup2")) FAIL_WITH(-1);
  return REAL(dup2)(from, to);
}

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
  va_end(ap);
  if (ShouldFail("open")) FAIL_WITH(-1);
  return REAL(open)(path, flags, mode);
}

DIR* opendir(const char* path) {
  if (ShouldFail("opendir")) FAIL_WITH(NULL);
  return REAL(opendir)(path);
}

struct dirent* readdir(DIR* listing) {
  if (ShouldFail("readdir")) FAIL_WITH(NULL);
  return REAL(readdir)(listing);
}

int close_range(unsigned first, unsigned last, int flags) {
  if (ShouldFail("close_range")) FAIL_WITH(-1);
  return REAL(close_range)(first, last, flags);
}

int fstat(int fd, struct stat* st) {
  if (ShouldFail("fstat")) FAIL_WITH(-1);
  return REAL(fstat)(fd, st);
}

int stat(const char* path, struct stat* st) {
  if (ShouldFail("stat")) FAIL_WITH(-1);
  return REAL(stat)(path, st);
}

int getrlimit(__rlimit_resource_t resource, struct rlimit* limit) {
  if (ShouldFail("getrlimit")) FAIL_WITH(-1);
  return REAL(getrlimit)(resource, limit);
}

int setpgid(pid_t pid, pid_t group) {
  if (ShouldFail("setpgid")) FAIL_WITH(-1);
  return REAL(setpgid)(pid, group);
}

int chdir(const char* path) {
  if (ShouldFail("chdir")) FAIL_WITH(-1);
  return REAL(chdir)(path);
}

pid_t waitpid(pid_t pid, int* status, int options) {
  if (ShouldFail("waitpid")) FAIL_WITH(-1);
  return REAL(waitpid)(pid, status, options);
}

int waitid(idtype_t type, id_t id, siginfo_t* info, int options) {
  if (ShouldFail("waitid")) FAIL_WITH(-1);
  return REAL(waitid)(type, id, info, options);
}

int kill(pid_t pid, int signal_number) {
  if (ShouldFail("kill")) FAIL_WITH(-1);
  return REAL(kill)(pid, signal_number);
}

int nanosleep(const struct timespec* request, struct timespec* left) {
  if (config.record_sleeps) {
    /* Each pause the tool asks for, as "sleep NANOSECONDS". */
    char line[48] = "sleep ";
    AppendNumber(line, (long)request->tv_sec * 1000000000L + request->tv_nsec);
    strcat(line, "\n");
    Record(line);
  }
  if (ShouldFail("nanosleep")) FAIL_WITH(-1);
  return REAL(nanosleep)(request, left);
}

/* The tool makes two system calls through syscall(2): the exit notifier's
 * pidfd_open, which can fail and is swept, and gettid for the log's thread
 * id, which cannot fail and is passed on as it is. */
long syscall(long number, ...) {
  va_list ap;
  va_start(ap, number);
  long arguments[6];
  for (int i = 0; i < 6; ++i) arguments[i] = va_arg(ap, long);
  va_end(ap);
#ifdef SYS_pidfd_open
  if (number == SYS_pidfd_open && ShouldFail("pidfd_open")) FAIL_WITH(-1);
#endif
  return REAL(syscall)(number, arguments[0], arguments[1], arguments[2], arguments[3], arguments[4], arguments[5]);
}

/* Signals and the timer. */
int sigaction(int signal_number, const struct sigaction* action, struct sigaction* previous) {
  /* Where from: the sweep runs a loop's calls once each. */
  if (ShouldFailFrom("sigaction", __builtin_return_address(0))) FAIL_WITH(-1);
  return REAL(sigaction)(signal_number, action, previous);
}

int sigprocmask(int how, const sigset_t* set, sigset_t* previous) {
  if (ShouldFail("sigprocmask")) FAIL_WITH(-1);
  return REAL(sigprocmask)(how, set, previous);
}

/* These two give the error as their value. */
int pthread_sigmask(int how, const sigset_t* set, sigset_t* previous) {
  if (ShouldFail("pthread_sigmask")) return config.error;
  return REAL(pthread_sigmask)(how, set, previous);
}

int raise(int signal_number) {
  if (ShouldFail("raise")) FAIL_WITH(-1);
  return REAL(raise)(signal_number);
}

int sigpending(sigset_t* set) {
  if (ShouldFail("sigpending")) FAIL_WITH(-1);
  return REAL(sigpending)(set);
}

int getitimer(__itimer_which_t which, struct itimerval* value) {
  if (ShouldFail("getitimer")) FAIL_WITH(-1);
  return REAL(getitimer)(which, value);
}

int setitimer(__itimer_which_t which, const struct itimerval* value, struct itimerval* previous) {
  if (ShouldFail("setitimer")) FAIL_WITH(-1);
  return REAL(setitimer)(which, value, previous);
}

/* The system log. */
int socket(int domain, int type, int protocol) {
  if (ShouldFail("socket")) FAIL_WITH(-1);
  return REAL(socket)(domain, type, protocol);
}

int connect(int fd, const struct sockaddr* address, socklen_t length) {
  if (ShouldFail("connect")) FAIL_WITH(-1);
  return REAL(connect)(fd, address, length);
}

ssize_t send(int fd, const void* buffer, size_t size, int flags) {
  if (ShouldFail("send")) FAIL_WITH(-1);
  return REAL(send)(fd, buffer, size, flags);
}

ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
  if (ShouldFail("send")) FAIL_WITH(-1);
  return REAL(sendmsg)(fd, message, flags);
}

/* The user, the clocks, the time zone, the environment. */
int getpwuid_r(uid_t uid, struct passwd* entry, char* buffer, size_t size, struct passwd** found) {
  if (ShouldFail("getpwuid_r")) {
    *found = NULL;
    return config.error;
  }
  ++shared->in_c_library;
  const int rc = REAL(getpwuid_r)(uid, entry, buffer, size, found);
  --shared->in_c_library;
  return rc;
}

void syslog(int priority, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  ++shared->in_c_library;
  vsyslog(priority, format, ap);
  --shared->in_c_library;
  va_end(ap);
}

int clock_gettime(clockid_t clock, struct timespec* now) {
  if (ShouldFail("clock_gettime")) FAIL_WITH(-1);
  if (config.fixed_realtime && clock == CLOCK_REALTIME) {
    *now = config.realtime;
    return 0;
  }
  return REAL(clock_gettime)(clock, now);
}

time_t time(time_t* now) {
  if (ShouldFail("time")) FAIL_WITH((time_t)-1);
  return REAL(time)(now);
}

struct tm* localtime_r(const time_t* when, struct tm* out) {
  if (ShouldFail("localtime_r")) FAIL_WITH(NULL);
  return REAL(localtime_r)(when, out);
}

size_t confstr(int name, char* buffer, size_t size) {
  if (ShouldFail("confstr")) FAIL_WITH(0);
  return REAL(confstr)(name, buffer, size);
}

int unsetenv(const char* name) {
  if (ShouldFail("unsetenv")) FAIL_WITH(-1);
  return REAL(unsetenv)(name);
}
