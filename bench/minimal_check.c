/* The floor for the tool's whole-process cost: a minimal C program that
 * spawns the same children the same way (own process group, SIGPIPE at its
 * default, SIGTTOU and SIGTTIN ignored, an empty signal mask, PATH as the
 * only variable, output through a pipe read 1024 bytes at a time, the group
 * killed after the exit and before the reap) and does nothing else: no
 * logging, no checks beyond what it needs to go on. */
#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static char path_variable[512] = "PATH=";
static char* lookup_environment[] = {path_variable, NULL};

static size_t run(char* const argv[], char* out, size_t size) {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigemptyset(&empty);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid;
  struct sigaction ignore, previous_ttou, previous_ttin;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGTTOU, &ignore, &previous_ttou);
  sigaction(SIGTTIN, &ignore, &previous_ttin);
  const int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv, lookup_environment);
  sigaction(SIGTTOU, &previous_ttou, NULL);
  sigaction(SIGTTIN, &previous_ttin, NULL);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(fds[1]);
  size_t used = 0;
  char buffer[1024];
  for (;;) {
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const size_t room = size - 1 - used;
    const size_t take = (size_t)n < room ? (size_t)n : room;
    memcpy(out + used, buffer, take);
    used += take;
  }
  close(fds[0]);
  out[used] = '\0';
  if (rc == 0) {
    siginfo_t info;
    while (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    kill(-pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return used;
}

int main(void) {
  confstr(_CS_PATH, path_variable + 5, sizeof path_variable - 5);
  char name[256] = "";
  const struct passwd* entry = getpwuid(geteuid());
  if (entry != NULL) strncpy(name, entry->pw_name, sizeof name - 1);
  if (strcmp(name, "root") == 0 || name[0] == '\0') {
#if defined(__APPLE__)
    char script[] = "/bin/sh -c 'stat -f %Su /dev/console'";
#else
    char script[] = "/bin/sh -c 'stat -c %U /dev/console'";
#endif
    char sh[] = "/bin/sh", dash_c[] = "-c";
    char* const lookup[] = {sh, dash_c, script, NULL};
    const size_t n = run(lookup, name, sizeof name);
    if (n > 0 && name[n - 1] == '\n') name[n - 1] = '\0';
  }
  char id[] = "/usr/bin/id", dash_u[] = "-u", end_of_options[] = "--", uid[64];
  char* const uid_lookup[] = {id, dash_u, end_of_options, name, NULL};
  run(uid_lookup, uid, sizeof uid);
  return (name[0] != '\0' && strcmp(name, "root") != 0) ? 0 : 49;
}
