/* korvel_bench_paint_watch: how long a program takes until its window shows its final picture,
 * read from the X server's pixels.
 *
 *   korvel_bench_paint_watch [--window ID] [--settle MS] [--timeout S] [--out FILE.ppm]
 *                            [--timeline] -- PROGRAM [ARG...]
 *
 * Takes the time, starts PROGRAM (fork and exec) and watches a window on $DISPLAY: without
 * --window, the first top-level window that PROGRAM maps (by its _NET_WM_PID); with --window, that
 * existing window (for a program that hands its work to a running one). Every time the window's
 * contents change (XDamage), and at least every 20 ms, its pixels are read and hashed. The watch
 * ends when no new picture has appeared for --settle ms (default 1500); pictures seen again
 * within that time do not count as new, so a blinking text caret settles too. The final
 * picture is the set of pictures of that last stretch, and the painted time is when the window
 * first showed one of them and never anything else afterwards.
 *
 * Prints one line of KEY=VALUE pairs:
 *   pid=N window=0xID mapped_ms=T painted_ms=T frames=N exited=STATUS [timeline=T,T,...]
 * (mapped_ms is -1 with --window; exited is -1 while PROGRAM still runs; --timeline adds when
 * each picture appeared). PROGRAM is left
 * running; the caller ends it. What PROGRAM prints goes to the watch's standard error. --out
 * writes the last picture as a binary PPM.
 * Exit status: 0 measured, 1 failed (no window, timeout), 2 usage.
 */
#define _GNU_SOURCE
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kMaxFrames = 20000, kPollMs = 20 };

typedef struct {
  double t; /* ms since the start */
  uint64_t hash;
} Frame;

typedef struct {
  Frame* frames;
  int count;
  double last_new; /* when a picture not seen within the settle time last appeared */
} History;

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

static uint64_t fnv1a(const unsigned char* data, size_t size) {
  uint64_t h = 1469598103934665603ULL;
  for (size_t i = 0; i < size; ++i) {
    h ^= data[i];
    h *= 1099511628211ULL;
  }
  return h;
}

static int ignore_x_errors(Display* display, XErrorEvent* event) {
  (void)display;
  (void)event;
  return 0; /* a window that goes away while looked at is not a failure of the watch */
}

static long window_pid(Display* display, Window window, Atom net_wm_pid) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = NULL;
  long pid = -1;
  if (XGetWindowProperty(display, window, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format,
                         &items, &after, &data) == Success &&
      data != NULL) {
    if (type == XA_CARDINAL && format == 32 && items == 1) pid = *(long*)(void*)data;
  }
  if (data != NULL) XFree(data);
  return pid;
}

/* Reads the window's pixels: their hash, and the picture itself when `keep` is asked for. */
static int grab(Display* display, Window window, uint64_t* hash, XImage** keep) {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(display, window, &attrs) || attrs.map_state != IsViewable) return 0;
  XImage* image = XGetImage(display, window, 0, 0, (unsigned)attrs.width, (unsigned)attrs.height,
                            AllPlanes, ZPixmap);
  if (image == NULL) return 0;
  /* Only the visible bytes of each row: the padding at a row's end holds anything. */
  uint64_t h = fnv1a((const unsigned char*)&attrs.width, sizeof attrs.width);
  size_t row = (size_t)image->width * (size_t)(image->bits_per_pixel / 8);
  for (int y = 0; y < image->height; ++y) {
    h ^= fnv1a((const unsigned char*)image->data + (size_t)y * (size_t)image->bytes_per_line, row);
    h *= 1099511628211ULL;
  }
  *hash = h;
  if (keep != NULL) {
    if (*keep != NULL) XDestroyImage(*keep);
    *keep = image;
  } else {
    XDestroyImage(image);
  }
  return 1;
}

static int seen_since(const History* history, uint64_t hash, double since) {
  for (int i = history->count - 1; i >= 0 && history->frames[i].t >= since; --i) {
    if (history->frames[i].hash == hash) return 1;
  }
  return 0;
}

static void record(History* history, double t, uint64_t hash, double settle) {
  if (history->count > 0 && history->frames[history->count - 1].hash == hash) return;
  if (!seen_since(history, hash, t - settle)) history->last_new = t;
  if (history->count < kMaxFrames) history->frames[history->count++] = (Frame){t, hash};
}

/* When the window first showed one of the pictures of the last settle stretch and nothing else
 * afterwards. */
static double painted_at(const History* history, double end, double settle) {
  int first = history->count - 1;
  while (first > 0) {
    const Frame* before = &history->frames[first - 1];
    /* A picture belongs to the final set when it was shown during the last stretch. */
    int in_final = 0;
    for (int j = history->count - 1; j >= 0; --j) {
      double until = j + 1 < history->count ? history->frames[j + 1].t : end;
      if (until < end - settle) break;
      if (history->frames[j].hash == before->hash) in_final = 1;
    }
    if (!in_final) break;
    --first;
  }
  return history->count > 0 ? history->frames[first].t : -1;
}

static int write_ppm(const char* path, XImage* image) {
  FILE* out = fopen(path, "wb");
  if (out == NULL) return 0;
  fprintf(out, "P6\n%d %d\n255\n", image->width, image->height);
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      unsigned long p = XGetPixel(image, x, y);
      unsigned char rgb[3] = {(unsigned char)((p & image->red_mask) >> 16),
                              (unsigned char)((p & image->green_mask) >> 8),
                              (unsigned char)(p & image->blue_mask)};
      fwrite(rgb, 1, 3, out);
    }
  }
  return fclose(out) == 0;
}

static int usage(const char* self) {
  fprintf(stderr,
          "usage: %s [--window ID] [--settle MS] [--timeout S] [--out FILE.ppm] [--timeline] -- "
          "PROGRAM "
          "[ARG...]\n",
          self);
  return 2;
}

int main(int argc, char** argv) {
  Window window = None;
  double settle = 1500, timeout = 60e3;
  const char* out = NULL;
  int timeline = 0;
  int i = 1;
  for (; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) {
      ++i;
      break;
    }
    if (strcmp(argv[i], "--timeline") == 0) {
      timeline = 1;
      continue;
    }
    if (i + 1 >= argc) return usage(argv[0]);
    if (strcmp(argv[i], "--window") == 0) {
      window = (Window)strtoul(argv[++i], NULL, 0);
    } else if (strcmp(argv[i], "--settle") == 0) {
      settle = atof(argv[++i]);
    } else if (strcmp(argv[i], "--timeout") == 0) {
      timeout = atof(argv[++i]) * 1e3;
    } else if (strcmp(argv[i], "--out") == 0) {
      out = argv[++i];
    } else {
      return usage(argv[0]);
    }
  }
  if (i >= argc) return usage(argv[0]);

  Display* display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  XSetErrorHandler(ignore_x_errors);
  int damage_event = 0, damage_error = 0;
  if (!XDamageQueryExtension(display, &damage_event, &damage_error)) {
    fprintf(stderr, "the X server has no DAMAGE extension\n");
    return 1;
  }
  Atom net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  Damage damage = None;
  if (window != None) damage = XDamageCreate(display, window, XDamageReportNonEmpty);
  XSync(display, False);

  History history = {calloc(kMaxFrames, sizeof(Frame)), 0, 0};
  if (history.frames == NULL) return 1;
  XImage* last = NULL;
  uint64_t hash = 0;
  const double start = now_ms();
  pid_t child = fork();
  if (child < 0) {
    perror("fork");
    return 1;
  }
  if (child == 0) {
    close(ConnectionNumber(display));
    dup2(STDERR_FILENO, STDOUT_FILENO); /* the watch's standard output holds its result alone */
    execvp(argv[i], argv + i);
    fprintf(stderr, "cannot run %s: %s\n", argv[i], strerror(errno));
    _exit(127);
  }

  double mapped = -1;
  if (window != None && grab(display, window, &hash, NULL)) record(&history, 0, hash, settle);
  int exited = -1, dirty = 0;
  double last_grab = 0;
  for (;;) {
    double t = now_ms() - start;
    if (exited < 0) {
      int status = 0;
      if (waitpid(child, &status, WNOHANG) == child) {
        exited = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        /* A program that had to show a window of its own and ended first has failed. */
        if (damage == None) break;
      }
    }
    if (window != None && history.count > 0 && t - history.last_new >= settle) break;
    if (t >= timeout) break;

    struct pollfd fd = {ConnectionNumber(display), POLLIN, 0};
    if (XPending(display) == 0) poll(&fd, 1, dirty ? 0 : 5);
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify && window == None && event.xmap.event == root &&
          window_pid(display, event.xmap.window, net_wm_pid) == (long)child) {
        window = event.xmap.window;
        mapped = now_ms() - start;
        damage = XDamageCreate(display, window, XDamageReportNonEmpty);
        dirty = 1;
      } else if (event.type == damage_event + XDamageNotify) {
        XDamageSubtract(display, ((XDamageNotifyEvent*)&event)->damage, None, None);
        dirty = 1;
      }
    }
    t = now_ms() - start;
    if (window != None && (dirty || t - last_grab >= kPollMs)) {
      dirty = 0;
      last_grab = t;
      if (grab(display, window, &hash, out != NULL ? &last : NULL)) {
        record(&history, now_ms() - start, hash, settle);
      }
    }
  }

  double end = now_ms() - start;
  int measured = window != None && history.count > 0 && end - history.last_new >= settle;
  if (exited < 0) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      exited = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }
  printf("pid=%d window=0x%lx mapped_ms=%.1f painted_ms=%.1f frames=%d exited=%d", (int)child,
         (unsigned long)window, mapped, measured ? painted_at(&history, end, settle) : -1.0,
         history.count, exited);
  if (timeline) {
    printf(" timeline=");
    for (int f = 0; f < history.count; ++f) printf("%s%.0f", f ? "," : "", history.frames[f].t);
  }
  printf("\n");
  fflush(stdout);
  if (out != NULL && last != NULL && !write_ppm(out, last)) {
    fprintf(stderr, "cannot write %s\n", out);
  }
  if (last != NULL) XDestroyImage(last);
  if (damage != None) XDamageDestroy(display, damage);
  free(history.frames);
  XCloseDisplay(display);
  return measured ? 0 : 1;
}
