/* Tries to reach what a sandbox keeps from its program: each argument is
 * NAME=KIND:WHAT, and the probe prints one line "NAME=reached" or "NAME=refused"
 * for it, in order.
 *
 *   unix:PATH       connect to the Unix socket at PATH
 *   abstract:NAME   connect to the abstract Unix socket NAME
 *   key:TEXT        find a "user" key described TEXT in the session keyring
 *   signal:PID      send signal 0 to the process PID
 *
 * Exits 0, or 2 on a usage error. */
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#define KEYCTL_SEARCH 10
#define KEY_SPEC_SESSION_KEYRING (-3)

static int reach_socket(const char* name, int abstract) {
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  size_t length = strlen(name);
  if (length + 2 > sizeof address.sun_path) return 0;
  memcpy(address.sun_path + (abstract ? 1 : 0), name, length);
  socklen_t size = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + length + (abstract ? 1 : 0));
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int reached = connect(fd, (struct sockaddr*)&address, size) == 0;
  close(fd);
  return reached;
}

static int reach(const char* kind, const char* what) {
  if (strcmp(kind, "unix") == 0) return reach_socket(what, 0);
  if (strcmp(kind, "abstract") == 0) return reach_socket(what, 1);
  if (strcmp(kind, "key") == 0)
    return syscall(SYS_keyctl, KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, "user", what, 0) >= 0;
  if (strcmp(kind, "signal") == 0) return kill((pid_t)atoi(what), 0) == 0;
  return -1;
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    char* equals = strchr(argv[i], '=');
    char* colon = equals ? strchr(equals, ':') : NULL;
    if (!equals || !colon) {
      fprintf(stderr, "usage: reach_probe NAME=KIND:WHAT...\n");
      return 2;
    }
    *equals = '\0';
    *colon = '\0';
    int reached = reach(equals + 1, colon + 1);
    if (reached < 0) {
      fprintf(stderr, "reach_probe: no kind %s\n", equals + 1);
      return 2;
    }
    printf("%s=%s\n", argv[i], reached ? "reached" : "refused");
  }
  return 0;
}
