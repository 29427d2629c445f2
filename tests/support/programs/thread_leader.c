/* A test program whose leading thread exits while another thread runs on, as
 * pthread_exit leaves it: the process then reads as a zombie in /proc/PID/stat and
 * keeps no memory figures of its own, while its worker thread holds the memory.
 *
 *   thread_leader touch MIB SECONDS   the worker touches MIB MiB, keeps them for
 *                                     SECONDS, then ends the process with 0
 *   thread_leader hold                the worker touches 8 MiB, says "touched" on
 *                                     standard output and ends the process with 0
 *                                     at the end of its standard input
 *
 * Written in C and built without sanitizers, so that its memory is what it
 * touches. */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

static size_t mebibytes = 8;
static unsigned seconds = 0;
static int hold = 0;

static void touch(size_t size) {
  /* Populated at once: page by page would take seconds on a slow machine. */
  volatile char* bytes = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (bytes == MAP_FAILED) _exit(3);
  for (size_t at = 0; at < size; at += 4096) bytes[at] = 1;
}

static void* work(void* unused) {
  (void)unused;
  touch(mebibytes << 20);
  if (hold) {
    static const char touched[] = "touched\n";
    if (write(1, touched, sizeof touched - 1) != (ssize_t)(sizeof touched - 1)) _exit(4);
    char byte;
    while (read(0, &byte, 1) > 0) {
    }
  } else {
    sleep(seconds);
  }
  exit(0);
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "touch") == 0) {
    mebibytes = strtoul(argv[2], NULL, 10);
    seconds = (unsigned)strtoul(argv[3], NULL, 10);
  } else if (argc == 2 && strcmp(argv[1], "hold") == 0) {
    hold = 1;
  } else {
    return 2;
  }
  pthread_t worker;
  if (pthread_create(&worker, NULL, work, NULL) != 0) return 3;
  pthread_exit(NULL);
}
