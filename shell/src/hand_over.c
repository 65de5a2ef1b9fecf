#define _GNU_SOURCE  // SO_PEERCRED, struct ucred, MSG_NOSIGNAL
#include "korvel_shell/hand_over.h"

#include <errno.h>
#include <poll.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

static void say(char* error, size_t error_size, const char* format, ...) {
  if (error == NULL || error_size == 0) return;
  va_list args;
  va_start(args, format);
  vsnprintf(error, error_size, format, args);
  va_end(args);
}

/* A folder that only we can use: a real folder (not a link), ours, without group or other
   permissions. */
static int private_folder(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
         (st.st_mode & 077) == 0;
}

/* The folder of last resort, /tmp/korvel-shell-<uid>: created owner-only, or tightened when it is
   ours. Returns 0, or -1 with the reason in `error`. */
static int fallback_folder(char* folder, size_t folder_size, char* error, size_t error_size) {
  snprintf(folder, folder_size, "/tmp/korvel-shell-%u", (unsigned)getuid());
  if (mkdir(folder, 0700) != 0 && errno != EEXIST) {
    say(error, error_size, "mkdir %s: %s", folder, strerror(errno));
    return -1;
  }
  struct stat st;
  if (lstat(folder, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
      (st.st_mode & 077) != 0) {
    chmod(folder, 0700); /* ours: tighten it */
  }
  if (!private_folder(folder)) {
    say(error, error_size, "%s is not a private folder of this user", folder);
    return -1;
  }
  return 0;
}

int korvel_socket_path(const char* identifier, char* path, size_t path_size, char* error,
                       size_t error_size) {
  enum { kSunPath = sizeof(((struct sockaddr_un*)0)->sun_path) };
  /* The identifier names the file: anything but [A-Za-z0-9._-] becomes '_', and a name that
     would be hidden or empty gets a prefix. */
  /* On the stack: the launcher, which shares this, allocates nothing on its quick path. */
  const size_t n = strlen(identifier);
  char name[kSunPath + sizeof "app.sock"];
  if (n >= kSunPath) {
    say(error, error_size, "socket path too long: %s.sock", identifier);
    return -1;
  }
  char* out = name;
  if (n == 0 || identifier[0] == '.') out += sprintf(out, "app");
  for (size_t i = 0; i < n; ++i) {
    const char c = identifier[i];
    const int ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '-' || c == '_';
    *out++ = ok ? c : '_';
  }
  strcpy(out, ".sock");

  /* The runtime folder when the socket's path fits in it; a runtime folder too deep for that
     gives way to the short folder in /tmp, which both sides choose alike. */
  char folder[kSunPath];
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime != NULL && runtime[0] == '/' && strlen(runtime) + 1 + strlen(name) < kSunPath &&
      private_folder(runtime)) {
    strcpy(folder, runtime);
  } else if (fallback_folder(folder, sizeof folder, error, error_size) != 0) {
    return -1;
  }

  const int length = snprintf(NULL, 0, "%s/%s", folder, name);
  if (length < 0 || (size_t)length >= kSunPath || (size_t)length >= path_size) {
    say(error, error_size, "socket path too long: %s/%s", folder, name);
    return -1;
  }
  snprintf(path, path_size, "%s/%s", folder, name);
  return 0;
}

/* The length of the well-formed UTF-8 sequence at `s` (of `left` bytes), or 0. */
static size_t utf8_length(const unsigned char* s, size_t left) {
  const unsigned char c = s[0];
  size_t n;
  unsigned char low = 0x80, high = 0xBF; /* the allowed range of the second byte */
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) low = 0xA0;  /* no overlong forms */
    if (c == 0xED) high = 0x9F; /* no surrogates */
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F; /* nothing above U+10FFFF */
  } else {
    return 0;
  }
  if (left < n || s[1] < low || s[1] > high) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (s[i] < 0x80 || s[i] > 0xBF) return 0;
  }
  return n;
}

/* Appends `text` as a JSON string at `out`; returns the end. Needs 6 bytes per input byte and
   2 for the quotes. */
static char* json_string(char* out, const char* text) {
  static const char hex[] = "0123456789abcdef";
  const unsigned char* s = (const unsigned char*)text;
  size_t left = strlen(text);
  *out++ = '"';
  while (left > 0) {
    const unsigned char c = *s;
    if (c == '"' || c == '\\') {
      *out++ = '\\';
      *out++ = (char)c;
    } else if (c < 0x20) {
      *out++ = '\\';
      switch (c) {
        case '\b':
          *out++ = 'b';
          break;
        case '\f':
          *out++ = 'f';
          break;
        case '\n':
          *out++ = 'n';
          break;
        case '\r':
          *out++ = 'r';
          break;
        case '\t':
          *out++ = 't';
          break;
        default:
          out += sprintf(out, "u00");
          *out++ = hex[c >> 4];
          *out++ = hex[c & 0xF];
      }
    } else if (c >= 0x80) {
      const size_t n = utf8_length(s, left);
      if (n == 0) {
        memcpy(out, "\xEF\xBF\xBD", 3); /* U+FFFD for a byte that is not UTF-8 */
        out += 3;
      } else {
        memcpy(out, s, n);
        out += n;
        s += n - 1;
        left -= n - 1;
      }
    } else {
      *out++ = (char)c;
    }
    ++s;
    --left;
  }
  *out++ = '"';
  return out;
}

size_t korvel_hand_over_room(const char* const* args, size_t n_args, const char* cwd) {
  size_t room = 4 + sizeof "{\"args\":[],\"cwd\":}" + 6 * strlen(cwd) + 2;
  for (size_t i = 0; i < n_args; ++i) room += 6 * strlen(args[i]) + 3;
  return room;
}

char* korvel_hand_over_encode(const char* const* args, size_t n_args, const char* cwd,
                              size_t* size) {
  char* message = malloc(korvel_hand_over_room(args, n_args, cwd));
  if (message == NULL) return NULL;
  *size = korvel_hand_over_write(message, args, n_args, cwd);
  return message;
}

size_t korvel_hand_over_write(char* message, const char* const* args, size_t n_args,
                              const char* cwd) {
  char* out = message + 4;
  out += sprintf(out, "{\"args\":[");
  for (size_t i = 0; i < n_args; ++i) {
    if (i > 0) *out++ = ',';
    out = json_string(out, args[i]);
  }
  out += sprintf(out, "],\"cwd\":");
  out = json_string(out, cwd);
  *out++ = '}';
  const size_t body = (size_t)(out - message) - 4;
  message[0] = (char)((body >> 24) & 0xFF);
  message[1] = (char)((body >> 16) & 0xFF);
  message[2] = (char)((body >> 8) & 0xFF);
  message[3] = (char)(body & 0xFF);
  return body + 4;
}

static int reached(const struct timespec* deadline) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > deadline->tv_sec ||
         (now.tv_sec == deadline->tv_sec && now.tv_nsec >= deadline->tv_nsec);
}

/* Milliseconds left until `deadline`, at least 0, rounded up: a wait that times out has reached
   the deadline (callers tell a time-out from a closed connection by the clock). */
static int remaining_ms(const struct timespec* deadline) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t ns =
      (int64_t)(deadline->tv_sec - now.tv_sec) * 1000000000 + (deadline->tv_nsec - now.tv_nsec);
  if (ns <= 0) return 0;
  const int64_t ms = (ns + 999999) / 1000000;
  return ms > INT32_MAX ? INT32_MAX : (int)ms;
}

static int wait_for(int fd, short events, const struct timespec* deadline) {
  struct pollfd p = {fd, events, 0};
  int r;
  do {
    r = poll(&p, 1, remaining_ms(deadline));
  } while (r < 0 && errno == EINTR);
  return r > 0 && (p.revents & events);
}

static void pause_briefly(void) {
  const struct timespec ten_ms = {0, 10 * 1000 * 1000};
  nanosleep(&ten_ms, NULL);
}

static int peer_is_us(int fd) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

/* Connects `fd` to `addr`. A running instance whose queue of waiting connections is full
   refuses at once (EAGAIN on a non-blocking socket); that is retried until `deadline`, so that a
   listener that never accepts cannot hold us forever. Returns 0 or the errno of the failure. */
static int connect_until(int fd, const struct sockaddr_un* addr, const struct timespec* deadline) {
  for (;;) {
    if (connect(fd, (const struct sockaddr*)addr, sizeof *addr) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN || reached(deadline)) return errno;
    pause_briefly();
  }
}

static int send_all(int fd, const char* data, size_t size, const struct timespec* deadline) {
  size_t done = 0;
  while (done < size) {
    if (!wait_for(fd, POLLOUT, deadline)) return 0;
    const ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return 0;
    done += (size_t)n;
  }
  return 1;
}

static int acknowledged(int fd, const struct timespec* deadline) {
  for (;;) {
    if (!wait_for(fd, POLLIN, deadline)) return 0;
    char ack = 0;
    const ssize_t n = recv(fd, &ack, 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return n == 1 && ack == 'K';
  }
}

static enum korvel_hand_over_result attempt_on(int fd, const struct sockaddr_un* addr,
                                               const char* path, const char* message,
                                               size_t message_size, const struct timespec* deadline,
                                               const char* limit_text, char* error,
                                               size_t error_size) {
  const int connect_error = connect_until(fd, addr, deadline);
  if (connect_error == 0) {
    if (!peer_is_us(fd)) {
      say(error, error_size, "the single-instance socket %s belongs to another user", path);
      return KORVEL_HAND_OVER_FAILED;
    }
    if (send_all(fd, message, message_size, deadline) && acknowledged(fd, deadline)) {
      return KORVEL_HAND_OVER_TAKEN;
    }
    if (!reached(deadline)) return KORVEL_HAND_OVER_CLOSED;
    say(error, error_size, "the running instance did not take the hand-over within %s", limit_text);
    return KORVEL_HAND_OVER_NO_ANSWER;
  }
  if (connect_error == EAGAIN) {
    say(error, error_size, "the running instance accepted no connection within %s", limit_text);
    return KORVEL_HAND_OVER_NO_ANSWER;
  }
  if (connect_error != ENOENT && connect_error != ECONNREFUSED) {
    say(error, error_size, "connect %s: %s", path, strerror(connect_error));
    return KORVEL_HAND_OVER_FAILED;
  }
  return KORVEL_HAND_OVER_NOBODY;
}

enum korvel_hand_over_result korvel_hand_over_attempt(const char* path, const char* message,
                                                      size_t message_size,
                                                      const struct timespec* deadline,
                                                      const char* limit_text, char* error,
                                                      size_t error_size) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof addr.sun_path) {
    say(error, error_size, "socket path too long: %s", path);
    return KORVEL_HAND_OVER_FAILED;
  }
  strcpy(addr.sun_path, path);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    say(error, error_size, "socket: %s", strerror(errno));
    return KORVEL_HAND_OVER_FAILED;
  }
  const enum korvel_hand_over_result result =
      attempt_on(fd, &addr, path, message, message_size, deadline, limit_text, error, error_size);
  close(fd);
  return result;
}
