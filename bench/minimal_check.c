/* The floor for the tool's whole-process cost: a minimal C program that
 * starts the same children the same way (fork and exec; in the child its
 * own process group, standard output and error on pipes, / as its folder,
 * SIGPIPE at its default, SIGTTOU and SIGTTIN ignored, an empty signal
 * mask, PATH as the only variable; standard output read 1024 bytes at a
 * time and standard error passed on; the group killed after the exit and
 * before the reap) and does nothing else: no logging, no checks beyond
 * what it needs to go on. */
#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static char path_variable[512] = "PATH=";
static char* lookup_environment[] = {path_variable, NULL};

static size_t run(char* const argv[], char* out, size_t size) {
  int fds[2], err[2];
  if (pipe(fds) != 0 || pipe(err) != 0) return 0;
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(fds[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(fds[0]);
    close(fds[1]);
    close(err[0]);
    close(err[1]);
    if (chdir("/") != 0) _exit(127);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGTTOU, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);
    sigset_t empty;
    sigemptyset(&empty);
    sigprocmask(SIG_SETMASK, &empty, NULL);
    execve(argv[0], argv, lookup_environment);
    _exit(127);
  }
  close(fds[1]);
  close(err[1]);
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
  for (;;) {
    const ssize_t n = read(err[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || write(STDERR_FILENO, buffer, (size_t)n) < 0) break;
  }
  close(err[0]);
  if (pid > 0) {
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
