/* A flash and a click at the same moment, for the capture sound test: a black window that
 * turns white at the moment its click is heard. The click goes to the default output of a
 * PulseAudio server through a stream kept running with silence; the window turns white
 * once the stream's latency has passed, that is when the click leaves the output (the
 * stream may run dry for that moment: nothing else is to be heard).
 *   flash_click WIDTH HEIGHT DELAY_SECONDS      (prints "ready" once its window is mapped) */
#include <X11/Xlib.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { kRate = 48000, kBlock = 480 }; /* 10 ms blocks of stereo 16-bit samples */

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: flash_click WIDTH HEIGHT DELAY_SECONDS\n");
    return 2;
  }
  unsigned width = (unsigned)atoi(argv[1]);
  unsigned height = (unsigned)atoi(argv[2]);
  double delay = atof(argv[3]);
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) return 1;
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, width, height, 0, 0, 0);
  XSetWindowAttributes attributes;
  attributes.override_redirect = True;
  XChangeWindowAttributes(display, window, CWOverrideRedirect, &attributes);
  XSelectInput(display, window, StructureNotifyMask);
  XMapWindow(display, window);
  XEvent event;
  do XNextEvent(display, &event);
  while (event.type != MapNotify);
  GC gc = XCreateGC(display, window, 0, NULL);
  XSetForeground(display, gc, 0);
  XFillRectangle(display, window, gc, 0, 0, width, height);
  XSync(display, False);

  pa_sample_spec spec = {PA_SAMPLE_S16LE, kRate, 2};
  pa_buffer_attr buffer;
  memset(&buffer, 0xff, sizeof buffer);
  buffer.tlength = (uint32_t)(kBlock * 4 * 3); /* 30 ms in the server */
  int code = 0;
  pa_simple* pa = pa_simple_new(NULL, "flash_click", PA_STREAM_PLAYBACK, NULL, "click", &spec, NULL, &buffer, &code);
  if (pa == NULL) {
    fprintf(stderr, "flash_click: %s\n", pa_strerror(code));
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  short block[kBlock * 2];
  const double clickAt = Now() + delay;
  int clicked = 0;
  for (;;) {
    memset(block, 0, sizeof block);
    const int click = !clicked && Now() >= clickAt;
    /* A 5 ms burst at half scale starts the block. */
    for (int i = 0; click && i < kRate / 200; ++i) block[2 * i] = block[2 * i + 1] = (short)((i & 8) ? 16000 : -16000);
    if (pa_simple_write(pa, block, sizeof block, &code) < 0) return 1;
    if (click) {
      /* What was written last is heard after the latency: the click a block sooner. */
      const double at = Now() + (double)pa_simple_get_latency(pa, &code) / 1e6 - (double)kBlock / kRate;
      while (Now() < at) {
      }
      XSetForeground(display, gc, 0xffffff);
      XFillRectangle(display, window, gc, 0, 0, width, height);
      XSync(display, False);
      clicked = 1;
    }
    if (clicked && Now() > clickAt + 1.0) break;
  }
  pa_simple_drain(pa, &code);
  pa_simple_free(pa);
  XCloseDisplay(display);
  return 0;
}
