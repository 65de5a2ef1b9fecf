#ifndef KORVEL_SHELL_HAND_OVER_H
#define KORVEL_SHELL_HAND_OVER_H

/* The client side of the single-instance service, in C: where the running instance listens,
   and one attempt to hand a later start's arguments and working folder to it. The launcher that
   a launch link starts is built from this alone, so that it loads no library but the C library
   and hands the link over in the time a plain C program starts; SingleInstance (C++) uses the
   same functions, so that both sides agree on the socket and on the wire. */

#include <stddef.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Room for any error text these functions write (paths included). */
#define KORVEL_HAND_OVER_ERROR_SIZE 512

/* Writes to `path` (of `path_size` bytes) the socket path for `identifier`: in
   $XDG_RUNTIME_DIR when that is an owner-only folder of this user and the socket's path fits in
   it, else in /tmp/korvel-shell-<uid> (created owner-only, or tightened when it is ours).
   Returns 0, or -1 with the reason in `error`. */
int korvel_socket_path(const char* identifier, char* path, size_t path_size, char* error,
                       size_t error_size);

/* The wire form of a hand-over: a 4-byte big-endian length, then the JSON object
   {"args":[...],"cwd":"..."}; bytes that are not UTF-8 become U+FFFD. Returns a buffer from
   malloc (the caller frees it) and its size in `size`, or NULL when memory runs out. */
char* korvel_hand_over_encode(const char* const* args, size_t n_args, const char* cwd,
                              size_t* size);

/* The same in a buffer of the caller's: korvel_hand_over_room bytes at most are needed, and
   korvel_hand_over_write returns the size written. */
size_t korvel_hand_over_room(const char* const* args, size_t n_args, const char* cwd);
size_t korvel_hand_over_write(char* message, const char* const* args, size_t n_args,
                              const char* cwd);

/* Taken: the running instance acknowledged the hand-over. Nobody: no instance listens (no
   socket, or a stale one). Closed: it closed the connection without an answer before the
   deadline (it is ending, or refused us). NoAnswer: it did not take the hand-over by the
   deadline. Failed: the service cannot be reached (the reason in `error`). */
enum korvel_hand_over_result {
  KORVEL_HAND_OVER_TAKEN,
  KORVEL_HAND_OVER_NOBODY,
  KORVEL_HAND_OVER_CLOSED,
  KORVEL_HAND_OVER_NO_ANSWER,
  KORVEL_HAND_OVER_FAILED
};

/* One attempt to hand `message` (korvel_hand_over_encode's) to the instance listening at
   `path`, by `deadline` (CLOCK_MONOTONIC). `limit_text` names the time limit in the error texts
   of NoAnswer. */
enum korvel_hand_over_result korvel_hand_over_attempt(const char* path, const char* message,
                                                      size_t message_size,
                                                      const struct timespec* deadline,
                                                      const char* limit_text, char* error,
                                                      size_t error_size);

#ifdef __cplusplus
}
#endif

#endif
