/* The floor of a launch link's hand-over: the least a program linked to the C library alone
   does to hand its arguments to the running agent. It finds the socket in $XDG_RUNTIME_DIR,
   writes the same message as the launcher (a 4-byte length, then {"args":[...],"cwd":"..."};
   the arguments are taken to need no escaping, which the benchmark's links do not), waits for
   the agent's acknowledgement and exits 0, or 1 when it was not taken.

       korvel_bench_bare_handover IDENTIFIER ARG...

   The benchmark runs it with the arguments the launcher gets (the link), beside the launcher,
   and compares their times from exec to exit. */

#define _GNU_SOURCE
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime == NULL) return 2;
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s/%s.sock", runtime, argv[1]);

  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == NULL) cwd[0] = '\0';
  /* The launcher's argv: its own path, then the arguments. */
  char message[16384];
  size_t n = 4;
  n += (size_t)snprintf(message + n, sizeof message - n, "{\"args\":[\"%s\"", argv[0]);
  for (int i = 2; i < argc && n < sizeof message; ++i) {
    n += (size_t)snprintf(message + n, sizeof message - n, ",\"%s\"", argv[i]);
  }
  if (n < sizeof message)
    n += (size_t)snprintf(message + n, sizeof message - n, "],\"cwd\":\"%s\"}", cwd);
  if (n >= sizeof message) return 2;
  const size_t body = n - 4;
  message[0] = (char)(body >> 24);
  message[1] = (char)((body >> 16) & 0xFF);
  message[2] = (char)((body >> 8) & 0xFF);
  message[3] = (char)(body & 0xFF);

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, (const struct sockaddr*)&addr, sizeof addr) != 0) return 1;
  if (send(fd, message, n, MSG_NOSIGNAL) != (ssize_t)n) return 1;
  char ack = 0;
  const int taken = recv(fd, &ack, 1, 0) == 1 && ack == 'K';
  close(fd);
  return taken ? 0 : 1;
}
