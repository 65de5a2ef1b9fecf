/* korvel-signing-agent: the program a launch link starts.

   A start while the agent runs has one job: hand its arguments to the running agent. It does
   that from this small program, before any of the window's libraries (GTK, WebKitGTK and the
   ~150 libraries below them) are loaded, so the link reaches the window in a few milliseconds.
   It is written in C and links nothing but the C library: a C++ runtime (libstdc++, libm,
   libgcc_s and their relocations) would take longer to load than the hand-over itself.
   When no agent takes the hand-over, this process becomes the agent by executing the window
   program, which then starts (or finds a running agent) on its own. */

#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "korvel_shell/hand_over.h"
#include "korvel_signing_agent_lib/programs.h"

/* How long a later start waits, in all, for a running agent to take its hand-over (as
   SingleInstance::kHandOverLimit). */
enum { kHandOverLimitMs = 10000 };

/* Hands argv and the working folder to a running agent. The reason of a NoAnswer is left in
   `error`. */
static enum korvel_hand_over_result hand_over(int argc, char** argv, char* error,
                                              size_t error_size) {
  char path[PATH_MAX];
  if (korvel_socket_path(KORVEL_APP_IDENTIFIER, path, sizeof path, error, error_size) != 0) {
    return KORVEL_HAND_OVER_FAILED;
  }
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == NULL) cwd[0] = '\0';
  /* A link fits on the stack: no allocator to set up on the quick path. */
  const char* const* args = (const char* const*)argv;
  char on_stack[16384];
  const size_t room = korvel_hand_over_room(args, (size_t)argc, cwd);
  char* message = room <= sizeof on_stack ? on_stack : malloc(room);
  if (message == NULL) return KORVEL_HAND_OVER_FAILED;
  const size_t size = korvel_hand_over_write(message, args, (size_t)argc, cwd);
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += kHandOverLimitMs / 1000;
  char limit_text[32];
  snprintf(limit_text, sizeof limit_text, "%d ms", kHandOverLimitMs);
  const enum korvel_hand_over_result result =
      korvel_hand_over_attempt(path, message, size, &deadline, limit_text, error, error_size);
  if (message != on_stack) free(message);
  return result;
}

/* The window program: beside the launcher as installed (and as built). Returns 0 or -1. */
static int window_program(char* program, size_t size) {
  const ssize_t n = readlink("/proc/self/exe", program, size);
  if (n <= 0 || (size_t)n >= size) return -1;
  program[n] = '\0';
  char* slash = strrchr(program, '/');
  if (slash == NULL || (size_t)(slash + 1 - program) + sizeof KORVEL_WINDOW_PROGRAM > size) {
    return -1;
  }
  strcpy(slash + 1, KORVEL_WINDOW_PROGRAM);
  return 0;
}

int main(int argc, char** argv) {
  /* A write to a closed socket fails with an error instead of ending the process. */
  signal(SIGPIPE, SIG_IGN);
  char error[KORVEL_HAND_OVER_ERROR_SIZE] = "";
  const enum korvel_hand_over_result handed = hand_over(argc, argv, error, sizeof error);
  if (handed == KORVEL_HAND_OVER_TAKEN) return 0;
  if (handed == KORVEL_HAND_OVER_NO_ANSWER) {
    setenv(KORVEL_UNANSWERED_VARIABLE, error, 1);
  } else {
    /* Not from the user: a stale value must not make the window program stop. */
    unsetenv(KORVEL_UNANSWERED_VARIABLE);
  }

  char program[PATH_MAX];
  const int found = window_program(program, sizeof program);
  if (found == 0) execv(program, argv);
  fprintf(stderr, "não foi possível iniciar o Korvel Signing Agent (%s): %s\n",
          found == 0 ? program : "/proc/self/exe", strerror(errno));
  return 101;
}
