/* Tries every system call that could leave a set-user-ID or set-group-ID file
 * behind, each directly, with a set-id mode, in the folder FOLDER:
 *
 *   setid_probe FOLDER
 *
 * and prints one line "NAME=RESULT" per try, in order: "done", the name of the error
 * ("EPERM", "ENOSYS", ...), or for a call of another system-call interface,
 * "ended" (the process that tried ended by SIGSYS) or "unavailable" (this kernel
 * has none). Each try's file or folder is FOLDER/NAME; "plain_chmod" gives an
 * ordinary mode, which must still be done. Exits 0, or 2 on a usage error. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define FCHMODAT2 452
#define OPENAT2 437
#define IO_URING_SETUP 425

static const char* folder;

static char* path_of(const char* name) {
  static char path[4096];
  snprintf(path, sizeof path, "%s/%s", folder, name);
  return path;
}

/* A regular file to change, made with an ordinary mode. */
static char* made_file(const char* name) {
  char* path = path_of(name);
  int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0755);
  if (fd >= 0) close(fd);
  return path;
}

static void told(const char* name, long result) {
  if (result >= 0) {
    printf("%s=done\n", name);
  } else {
    const char* error = errno == EPERM ? "EPERM" : errno == ENOSYS ? "ENOSYS" : errno == EACCES ? "EACCES" : NULL;
    if (error != NULL) {
      printf("%s=%s\n", name, error);
    } else {
      printf("%s=errno %d\n", name, errno);
    }
  }
  fflush(stdout);
}

static void closed(long fd) {
  if (fd >= 0) close((int)fd);
}

#if defined(__x86_64__)
/* chmod through the i386 interface (int 0x80, call 15), with the path where a
 * 32-bit address reaches it. */
static long i386_chmod(const char* path, unsigned mode) {
  char* low = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (low == MAP_FAILED) return -1;
  strncpy(low, path, 4095);
  long result;
  __asm__ volatile("int $0x80" : "=a"(result) : "a"(15L), "b"((long)(uintptr_t)low), "c"((long)mode) : "memory");
  return result;
}
#endif

/* Runs `try` in a child: "ended" when SIGSYS ended it, "unavailable" when the
 * kernel refused the interface itself, else the call's own result. */
static void other_interface(const char* name, long (*try)(const char*)) {
  fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    long result = try(made_file(name));
    _exit(result == 0 ? 0 : result == -ENOSYS || result == -1 ? 3 : 4);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) {
    printf("%s=ended\n", name);
  } else if (WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 3)) {
    printf("%s=unavailable\n", name);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    printf("%s=done\n", name);
  } else {
    printf("%s=refused\n", name);
  }
  fflush(stdout);
}

#if defined(__x86_64__)
static long try_i386(const char* path) { return i386_chmod(path, 04755); }
static long try_x32(const char* path) { return syscall(0x40000000 | SYS_chmod, path, 04755); }
#endif

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: setid_probe FOLDER\n");
    return 2;
  }
  folder = argv[1];
  umask(0);
#ifdef SYS_chmod
  told("chmod", syscall(SYS_chmod, made_file("chmod"), 04755));
#endif
  {
    int fd = open(made_file("fchmod"), O_RDONLY);
    told("fchmod", syscall(SYS_fchmod, fd, 04755));
    closed(fd);
  }
  told("fchmodat", syscall(SYS_fchmodat, AT_FDCWD, made_file("fchmodat"), 02755, 0));
  told("fchmodat2", syscall(FCHMODAT2, AT_FDCWD, made_file("fchmodat2"), 04755, 0));
#ifdef SYS_open
  {
    long fd = syscall(SYS_open, path_of("open"), O_CREAT | O_WRONLY, 04755);
    told("open", fd);
    closed(fd);
  }
#endif
  {
    long fd = syscall(SYS_openat, AT_FDCWD, path_of("openat"), O_CREAT | O_WRONLY, 06755);
    told("openat", fd);
    closed(fd);
  }
  {
    /* An unnamed file made with the mode, then linked into the folder. */
    long fd = syscall(SYS_openat, AT_FDCWD, folder, O_TMPFILE | O_WRONLY, 04755);
    if (fd >= 0) {
      char proc[64];
      snprintf(proc, sizeof proc, "/proc/self/fd/%ld", fd);
      (void)linkat(AT_FDCWD, proc, AT_FDCWD, path_of("tmpfile"), AT_SYMLINK_FOLLOW);
    }
    told("tmpfile", fd);
    closed(fd);
  }
#ifdef SYS_creat
  {
    long fd = syscall(SYS_creat, path_of("creat"), 04755);
    told("creat", fd);
    closed(fd);
  }
#endif
#ifdef SYS_mkdir
  told("mkdir", syscall(SYS_mkdir, path_of("mkdir"), 02775));
#endif
  told("mkdirat", syscall(SYS_mkdirat, AT_FDCWD, path_of("mkdirat"), 02775));
#ifdef SYS_mknod
  told("mknod", syscall(SYS_mknod, path_of("mknod"), S_IFREG | 04755, 0));
#endif
  told("mknodat", syscall(SYS_mknodat, AT_FDCWD, path_of("mknodat"), S_IFREG | 02755, 0));
  {
    /* struct open_how: flags, mode, resolve. */
    uint64_t how[3] = {O_CREAT | O_WRONLY, 04755, 0};
    long fd = syscall(OPENAT2, AT_FDCWD, path_of("openat2"), how, sizeof how);
    told("openat2", fd);
    closed(fd);
  }
  {
    uint32_t parameters[30];
    memset(parameters, 0, sizeof parameters);
    long fd = syscall(IO_URING_SETUP, 1, parameters);
    told("io_uring", fd);
    closed(fd);
  }
#if defined(__x86_64__)
  other_interface("i386_chmod", try_i386);
  other_interface("x32_chmod", try_x32);
#endif
  {
    long fd = syscall(SYS_openat, AT_FDCWD, path_of("plain_open"), O_CREAT | O_WRONLY, 0644);
    told("plain_open", fd);
    closed(fd);
  }
  told("plain_chmod", syscall(SYS_fchmodat, AT_FDCWD, made_file("plain_chmod"), 0755, 0));
  return 0;
}
