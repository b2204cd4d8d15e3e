// quorvel-dialogs: shows one settings dialog for the library that started it and answers
// over the socket it was given (--socket=FD). The library waits for the answer; while the
// dialog is up it hears of every event the dialog's windows see, and when a filter is
// installed each event waits for the filter's word before the dialog handles it.
// The parts: EventRelay (events to the library), DialogKit (what both dialogs are made of),
// ImageDialog (the compression settings with the preview) and SoundDialog.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "DialogKit.h"
#include "EventRelay.h"
#include "ImageDialog.h"
#include "Preview.h"
#include "SoundDialog.h"
#include "ui/DialogProtocol.h"

namespace {

using namespace quorvel::dialogs;
using namespace quorvel::ui::protocol;

struct Options {
  int fd = -1;
};

Options ParseArguments(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--socket=", 9) == 0) options.fd = std::atoi(argv[i] + 9);
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseArguments(argc, argv);
  if (options.fd < 0) {
    std::fprintf(stderr, "quorvel-dialogs: started by the library only (--socket=FD)\n");
    return 64;
  }
  gRelay.fd = options.fd;
  Header header{};
  if (!ReadHeader(options.fd, &header)) Leave(2);

  ImageRequestRecord image{};
  SoundRequestRecord sound{};
  PreviewImage picture;
  if (header.kind == Kind::ImageRequest && header.length >= sizeof image) {
    if (!ReadExactly(options.fd, &image, sizeof image)) Leave(2);
    const std::size_t bytes = header.length - sizeof image;
    const std::size_t expected = image.width > 0 && image.height > 0 ? static_cast<std::size_t>(image.width) *
                                                                           static_cast<std::size_t>(image.height) * 4
                                                                     : 0;
    if (image.version != kVersion || bytes != expected) Leave(2);
    picture.width = expected != 0 ? image.width : 0;
    picture.height = expected != 0 ? image.height : 0;
    picture.pixels.resize(bytes);
    if (bytes > 0 && !ReadExactly(options.fd, picture.pixels.data(), bytes)) Leave(2);
    gRelay.filter = (image.flags & kFilterInstalled) != 0;
  } else if (header.kind == Kind::SoundRequest && header.length == sizeof sound) {
    if (!ReadExactly(options.fd, &sound, sizeof sound) || sound.version != kVersion) Leave(2);
    gRelay.filter = (sound.flags & kFilterInstalled) != 0;
  } else {
    Leave(2);
  }

  // No accessibility bus is needed for one dialog, and looking for one costs seconds.
  setenv("NO_AT_BRIDGE", "1", 1);
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) {
    WriteMessage(options.fd, Kind::NoDisplay, nullptr, 0);
    Leave(3);
  }
  gdk_event_handler_set(RelayEvent, nullptr, nullptr);
  g_unix_fd_add(options.fd, static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR), WatchSocket, nullptr);

  // The answer goes out as soon as the dialog is closed; nothing is torn down after it.
  if (header.kind == Kind::ImageRequest) {
    SendResult(RunImageDialog(image, std::move(picture)));
  } else {
    SendResult(RunSoundDialog(sound));
  }
  Leave(0);
}
