/* A window that shows raw frames read from standard input, for the capture test and
 * benchmark: moving content on a server without a video player. Frames are BGRA, rows
 * top-down (ffmpeg -f rawvideo -pix_fmt bgra), shown as fast as they come (ffmpeg -re
 * paces them); it prints its window id once mapped and exits at the end of its input.
 *   frame_window WIDTH HEIGHT X Y */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

static int ReadAll(char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(STDIN_FILENO, data + done, size - done);
    if (n <= 0) return 0;
    done += (size_t)n;
  }
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: frame_window WIDTH HEIGHT X Y < frames.bgra\n");
    return 2;
  }
  unsigned width = (unsigned)atoi(argv[1]);
  unsigned height = (unsigned)atoi(argv[2]);
  Display* display = XOpenDisplay(NULL);
  if (display == NULL || width == 0 || height == 0 || !XShmQueryExtension(display)) return 1;
  int screen = DefaultScreen(display);
  Window window =
      XCreateSimpleWindow(display, RootWindow(display, screen), atoi(argv[3]), atoi(argv[4]), width, height, 0, 0, 0);
  XSetWindowAttributes attributes;
  attributes.override_redirect = True;
  XChangeWindowAttributes(display, window, CWOverrideRedirect, &attributes);
  XSelectInput(display, window, StructureNotifyMask);
  XMapWindow(display, window);
  XEvent event;
  do XNextEvent(display, &event);
  while (event.type != MapNotify);
  XShmSegmentInfo shm;
  XImage* image = XShmCreateImage(display, DefaultVisual(display, screen), (unsigned)DefaultDepth(display, screen),
                                  ZPixmap, NULL, &shm, width, height);
  if (image == NULL || image->bits_per_pixel != 32 || image->bytes_per_line != (int)width * 4) return 1;
  shm.shmid = shmget(IPC_PRIVATE, (size_t)image->bytes_per_line * height, IPC_CREAT | 0600);
  if (shm.shmid < 0) return 1;
  shm.shmaddr = image->data = shmat(shm.shmid, NULL, 0);
  shmctl(shm.shmid, IPC_RMID, NULL);
  shm.readOnly = False;
  if (shm.shmaddr == (char*)-1 || !XShmAttach(display, &shm)) return 1;
  GC gc = XCreateGC(display, window, 0, NULL);
  printf("0x%lx\n", (unsigned long)window);
  fflush(stdout);
  while (ReadAll(image->data, (size_t)image->bytes_per_line * height)) {
    XShmPutImage(display, window, gc, image, 0, 0, 0, 0, width, height, False);
    XSync(display, False);
  }
  XShmDetach(display, &shm);
  XCloseDisplay(display);
  return 0;
}
