/* A window of known colours for the capture test: the left half one colour, the right half
 * another, at a given place; it prints its window id and stays until killed.
 *   colour_window WIDTH HEIGHT X Y LEFT_RGB RIGHT_RGB     (colours as 0xRRGGBB) */
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  Display* display;
  Window window;
  GC gc;
  XEvent event;
  unsigned width, height;
  int x, y;
  unsigned long left, right;
  if (argc != 7) {
    fprintf(stderr, "usage: colour_window WIDTH HEIGHT X Y LEFT_RGB RIGHT_RGB\n");
    return 2;
  }
  width = (unsigned)atoi(argv[1]);
  height = (unsigned)atoi(argv[2]);
  x = atoi(argv[3]);
  y = atoi(argv[4]);
  left = strtoul(argv[5], NULL, 0);
  right = strtoul(argv[6], NULL, 0);
  display = XOpenDisplay(NULL);
  if (display == NULL) return 1;
  window = XCreateSimpleWindow(display, DefaultRootWindow(display), x, y, width, height, 0, 0, left);
  XSetWindowAttributes attributes;
  attributes.override_redirect = True; /* placed exactly where asked, with or without a manager */
  XChangeWindowAttributes(display, window, CWOverrideRedirect, &attributes);
  XSelectInput(display, window, ExposureMask | StructureNotifyMask);
  XMapWindow(display, window);
  gc = XCreateGC(display, window, 0, NULL);
  for (;;) {
    XNextEvent(display, &event);
    if (event.type == MapNotify) {
      printf("0x%lx\n", (unsigned long)window);
      fflush(stdout);
    }
    if (event.type == Expose || event.type == MapNotify) {
      XSetForeground(display, gc, left);
      XFillRectangle(display, window, gc, 0, 0, width / 2, height);
      XSetForeground(display, gc, right);
      XFillRectangle(display, window, gc, (int)(width / 2), 0, width - width / 2, height);
      XFlush(display);
    }
  }
}
