/* A Unix-socket server of its own process, standing in for one that an agent
 * started in a session's place:
 *
 *   line_server PATH ANSWER
 *
 * Removes any file at PATH, listens there, says "ready" on standard output, and
 * answers every connection's first line (or the end of its stream) with ANSWER and
 * a line feed. Ends with 0 at the end of its standard input, so that it never
 * outlives the test that started it; exits 2 when it cannot listen. */
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3 || strlen(argv[1]) >= sizeof(((struct sockaddr_un*)0)->sun_path)) {
    fprintf(stderr, "usage: line_server PATH ANSWER\n");
    return 2;
  }
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, argv[1]);
  unlink(argv[1]);
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 || listen(listener, 16) != 0) {
    perror("line_server");
    return 2;
  }
  printf("ready\n");
  fflush(stdout);
  for (;;) {
    struct pollfd waits[2] = {{listener, POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(waits, 2, -1) < 0) continue;
    if (waits[1].revents != 0) {
      char byte;
      if (read(0, &byte, 1) <= 0) return 0;
    }
    if ((waits[0].revents & POLLIN) == 0) continue;
    const int connection = accept(listener, NULL, NULL);
    if (connection < 0) continue;
    char c;
    while (read(connection, &c, 1) == 1 && c != '\n') {
    }
    /* A client that left without reading is no reason to end. */
    (void)!send(connection, argv[2], strlen(argv[2]), MSG_NOSIGNAL);
    (void)!send(connection, "\n", 1, MSG_NOSIGNAL);
    close(connection);
  }
}
