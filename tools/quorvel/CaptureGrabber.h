// The X11 side of quorvel capture: one frame of a screen, a region of it or a window, grabbed
// through the MIT-SHM extension (one copy from the server into shared memory, one into the
// frame) with the cursor drawn in from XFixes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::cli {

struct GrabArea {
  std::string display;       // empty: $DISPLAY
  unsigned long window = 0;  // 0: the root window
  bool hasRegion = false;    // a part of the screen: x, y, width, height
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool cursor = true;
};

class Grabber {
 public:
  Grabber();
  ~Grabber();
  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;

  // Opens the display and sets up the area; false with the reason written. The frame size
  // is the region's, or the window's or the screen's at the start.
  bool Open(const GrabArea& area, int* width, int* height);

  // Grabs one frame into `frame` (width × height, bottom-up BGRA, as the library takes it);
  // false when the window went away or can no longer be grabbed (why() says which). A window
  // partly off the screen gives its visible part and black for the rest; a window that
  // changed size is clipped to the frame's size from its top-left corner (black where it
  // is smaller).
  bool Grab(std::vector<std::uint8_t>& frame);
  const std::string& why() const { return why_; }

 private:
  struct X;
  int TryGrab(std::vector<std::uint8_t>& frame);  // 1 grabbed, 0 worth another try, -1 failed
  void DrawCursor(std::vector<std::uint8_t>& frame, int originX, int originY);

  X* x_;
  std::string why_;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace quorvel::cli
