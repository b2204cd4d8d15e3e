#include "CaptureGrabber.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quorvel::cli {
namespace {

bool xError = false;  // set by NoteXError; the grabbing thread alone makes X calls then
int NoteXError(Display*, XErrorEvent*) {
  xError = true;
  return 0;
}

}  // namespace

struct Grabber::X {
  Display* display = nullptr;
  Window root = 0;
  Window drawable = 0;
  bool window = false;  // a window, followed as it moves and changes size
  int screenWidth = 0;
  int screenHeight = 0;
  XImage* image = nullptr;  // shared memory of a whole screen: a window's visible part fits
  XShmSegmentInfo shm{};
  bool cursor = false;
  int x = 0;  // the region's corner (the root window's coordinates)
  int y = 0;
};

Grabber::Grabber() : x_(new X) {}

Grabber::~Grabber() {
  if (x_->image != nullptr) {
    XShmDetach(x_->display, &x_->shm);
    XDestroyImage(x_->image);
  }
  if (x_->shm.shmaddr != nullptr && x_->shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(x_->shm.shmaddr);
  if (x_->display != nullptr) XCloseDisplay(x_->display);
  delete x_;
}

bool Grabber::Open(const GrabArea& area, int* width, int* height) {
  X& x = *x_;
  const char* name = area.display.empty() ? nullptr : area.display.c_str();
  x.display = XOpenDisplay(name);
  // A protocol error (a window that went away) fails the grab instead of ending the
  // process, so the movie is still finished.
  XSetErrorHandler(NoteXError);
  if (x.display == nullptr) {
    std::fprintf(stderr, "quorvel capture: cannot open the X display %s\n", name ? name : XDisplayName(nullptr));
    return false;
  }
  if (!XShmQueryExtension(x.display)) {
    std::fprintf(stderr, "quorvel capture: the X server has no MIT-SHM extension\n");
    return false;
  }
  int eventBase = 0;
  int errorBase = 0;
  x.cursor = area.cursor && XFixesQueryExtension(x.display, &eventBase, &errorBase);
  const int screen = DefaultScreen(x.display);
  x.root = RootWindow(x.display, screen);
  x.screenWidth = DisplayWidth(x.display, screen);
  x.screenHeight = DisplayHeight(x.display, screen);
  x.window = area.window != 0 && area.window != x.root;
  x.drawable = x.window ? static_cast<Window>(area.window) : x.root;
  XWindowAttributes attributes{};
  xError = false;
  if (!XGetWindowAttributes(x.display, x.drawable, &attributes) || xError) {
    std::fprintf(stderr, "quorvel capture: no window 0x%lx on the display\n", area.window);
    return false;
  }
  x.x = area.hasRegion ? area.x : 0;
  x.y = area.hasRegion ? area.y : 0;
  width_ = area.hasRegion ? area.width : attributes.width;
  height_ = area.hasRegion ? area.height : attributes.height;
  if (!x.window && (x.x + width_ > attributes.width || x.y + height_ > attributes.height)) {
    std::fprintf(stderr, "quorvel capture: the region %dx%d+%d+%d is not inside the %dx%d screen\n", width_, height_,
                 x.x, x.y, attributes.width, attributes.height);
    return false;
  }
  Visual* visual = attributes.visual;
  if (attributes.depth < 24 || visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 ||
      visual->blue_mask != 0xFF) {
    std::fprintf(stderr, "quorvel capture: the screen is not 24-bit RGB (depth %d)\n", attributes.depth);
    return false;
  }
  // Room for the largest part a grab takes: the frame, or a window's part on the screen.
  const int roomWidth = x.window ? std::max(width_, x.screenWidth) : width_;
  const int roomHeight = x.window ? std::max(height_, x.screenHeight) : height_;
  x.image = XShmCreateImage(x.display, visual, static_cast<unsigned>(attributes.depth), ZPixmap, nullptr, &x.shm,
                            static_cast<unsigned>(roomWidth), static_cast<unsigned>(roomHeight));
  if (x.image == nullptr || x.image->bits_per_pixel != 32) {
    std::fprintf(stderr, "quorvel capture: cannot make a 32-bit shared image\n");
    return false;
  }
  x.shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(x.image->bytes_per_line) * roomHeight, IPC_CREAT | 0600);
  if (x.shm.shmid < 0) {
    std::fprintf(stderr, "quorvel capture: cannot get shared memory: %s\n", std::strerror(errno));
    return false;
  }
  x.shm.shmaddr = x.image->data = static_cast<char*>(shmat(x.shm.shmid, nullptr, 0));
  shmctl(x.shm.shmid, IPC_RMID, nullptr);  // gone once both sides detach
  x.shm.readOnly = False;
  if (x.shm.shmaddr == reinterpret_cast<char*>(-1) || !XShmAttach(x.display, &x.shm)) {
    std::fprintf(stderr, "quorvel capture: the X server cannot attach the shared memory\n");
    return false;
  }
  XSync(x.display, False);
  *width = width_;
  *height = height_;
  return true;
}

bool Grabber::Grab(std::vector<std::uint8_t>& frame) {
  // A window that changes size between the look at its size and the read fails the read:
  // it is looked at again, a few times, before the grab counts as failed.
  for (int attempt = 0;; ++attempt) {
    const int result = TryGrab(frame);
    if (result > 0) return true;
    if (result < 0 || attempt == 2) return false;
  }
}

int Grabber::TryGrab(std::vector<std::uint8_t>& frame) {
  X& x = *x_;
  xError = false;
  // The part of the drawable to grab (its own coordinates), and where it goes in the frame.
  int left = x.x;
  int top = x.y;
  int right = x.x + width_;
  int bottom = x.y + height_;
  int originX = 0;  // the drawable's corner on the screen
  int originY = 0;
  if (x.window) {
    XWindowAttributes attributes{};
    Window child = 0;
    if (!XGetWindowAttributes(x.display, x.drawable, &attributes) || xError) {
      why_ = "the window is gone";
      return -1;
    }
    if (attributes.map_state != IsViewable) {
      why_ = "the window was unmapped";
      return -1;
    }
    if (!XTranslateCoordinates(x.display, x.drawable, x.root, 0, 0, &originX, &originY, &child) || xError) {
      why_ = "the window is gone";
      return -1;
    }
    // Only what is on the screen can be read; the frame keeps the first size.
    left = std::max(0, -originX);
    top = std::max(0, -originY);
    right = std::min({attributes.width, x.screenWidth - originX, width_});
    bottom = std::min({attributes.height, x.screenHeight - originY, height_});
  }
  const std::size_t rowBytes = static_cast<std::size_t>(width_) * 4;
  const bool whole = left == x.x && top == x.y && right - left == width_ && bottom - top == height_;
  if (!whole) std::memset(frame.data(), 0, frame.size());
  if (right > left && bottom > top) {
    // The shared image takes the size of the part for this request; the server packs its rows.
    const int partWidth = right - left;
    const int partHeight = bottom - top;
    x.image->width = partWidth;
    x.image->height = partHeight;
    x.image->bytes_per_line = partWidth * 4;
    if (!XShmGetImage(x.display, x.drawable, x.image, left, top, AllPlanes) || xError) {
      why_ = x.window ? "the window cannot be read" : "the screen cannot be read";
      return x.window ? 0 : -1;
    }
    const int intoX = x.window ? left : 0;
    const int intoY = x.window ? top : 0;
    for (int y = 0; y < partHeight; ++y) {
      std::memcpy(frame.data() + static_cast<std::size_t>(height_ - 1 - (intoY + y)) * rowBytes + intoX * 4,
                  x.image->data + static_cast<std::size_t>(y) * partWidth * 4, static_cast<std::size_t>(partWidth) * 4);
    }
  }
  if (x.cursor) DrawCursor(frame, originX + (x.window ? 0 : x.x), originY + (x.window ? 0 : x.y));
  return 1;
}

// Blends the cursor image (premultiplied ARGB) over the frame, whose top-left corner is at
// (originX, originY) on the screen.
void Grabber::DrawCursor(std::vector<std::uint8_t>& frame, int originX, int originY) {
  XFixesCursorImage* c = XFixesGetCursorImage(x_->display);
  if (c == nullptr) return;
  const int left = c->x - c->xhot - originX;
  const int top = c->y - c->yhot - originY;
  for (int cy = 0; cy < c->height; ++cy) {
    const int y = top + cy;
    if (y < 0 || y >= height_) continue;
    std::uint8_t* row = frame.data() + static_cast<std::size_t>(height_ - 1 - y) * width_ * 4;
    for (int cx = 0; cx < c->width; ++cx) {
      const int x = left + cx;
      if (x < 0 || x >= width_) continue;
      const auto argb = static_cast<std::uint32_t>(c->pixels[cy * c->width + cx]);
      const unsigned alpha = argb >> 24;
      if (alpha == 0) continue;
      std::uint8_t* p = row + static_cast<std::size_t>(x) * 4;
      for (int k = 0; k < 3; ++k) {
        const unsigned source = (argb >> (8 * k)) & 0xFF;  // blue, green, red
        p[k] = static_cast<std::uint8_t>(std::min(255u, source + p[k] * (255 - alpha) / 255));
      }
    }
  }
  XFree(c);
}

}  // namespace quorvel::cli
