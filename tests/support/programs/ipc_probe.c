/* Probes System V IPC objects that a test made on the host, as a confined command
 * would reach for them, then makes objects of its own and leaves them behind.
 *
 *   ipc_probe SHM_KEY SHM_ID MSG_KEY MSG_ID OWN_SHM_KEY OWN_MSG_KEY
 *
 * Prints one line of words: "shm-key:" then "seen" or "unseen" (found by its
 * key); "shm-id:" then "rewritten" (attached by its id and overwritten with
 * "confined") or "unseen"; "msg-key:" then "seen" or "unseen"; "msg-id:" then
 * "read" (a message taken off the queue), "seen" (the queue there but empty) or
 * "unseen"; "made:" then "yes" when a 4096-byte segment under OWN_SHM_KEY and a
 * queue under OWN_MSG_KEY were made (mode 0600), else "no". Exits 0, or 2 on a
 * usage error. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>

struct probe_message {
  long type;
  char text[64];
};

int main(int argc, char** argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: ipc_probe SHM_KEY SHM_ID MSG_KEY MSG_ID OWN_SHM_KEY OWN_MSG_KEY\n");
    return 2;
  }
  const key_t shm_key = (key_t)strtol(argv[1], NULL, 10);
  const int shm_id = (int)strtol(argv[2], NULL, 10);
  const key_t msg_key = (key_t)strtol(argv[3], NULL, 10);
  const int msg_id = (int)strtol(argv[4], NULL, 10);
  const key_t own_shm_key = (key_t)strtol(argv[5], NULL, 10);
  const key_t own_msg_key = (key_t)strtol(argv[6], NULL, 10);

  printf("shm-key:%s ", shmget(shm_key, 0, 0) >= 0 ? "seen" : "unseen");
  void* at = shmat(shm_id, NULL, 0);
  if (at != (void*)-1) {
    memcpy(at, "confined", 9);
    shmdt(at);
    printf("shm-id:rewritten ");
  } else {
    printf("shm-id:unseen ");
  }
  printf("msg-key:%s ", msgget(msg_key, 0) >= 0 ? "seen" : "unseen");
  struct probe_message message;
  const ssize_t got = msgrcv(msg_id, &message, sizeof message.text, 0, IPC_NOWAIT);
  printf("msg-id:%s ", got >= 0 ? "read" : (errno == ENOMSG ? "seen" : "unseen"));
  const int own_shm = shmget(own_shm_key, 4096, IPC_CREAT | IPC_EXCL | 0600);
  const int own_msg = msgget(own_msg_key, IPC_CREAT | IPC_EXCL | 0600);
  printf("made:%s\n", own_shm >= 0 && own_msg >= 0 ? "yes" : "no");
  return 0;
}
