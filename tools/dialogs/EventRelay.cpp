// Events to the library, in the protocol's terms.
#include "EventRelay.h"

#include <sys/socket.h>

#include "ui/DialogProtocol.h"

namespace quorvel::dialogs {

using namespace quorvel::ui::protocol;

EventRelay gRelay;

namespace {

// Translates only the modifiers tested here and drops the rest; Alt (Mod1) becomes optionKey and
// Caps Lock becomes alphaLock.
EventModifiers ModifiersOf(GdkModifierType state) {
  EventModifiers m = 0;
  if (state & GDK_SHIFT_MASK) m |= shiftKey;
  if (state & GDK_LOCK_MASK) m |= alphaLock;
  if (state & GDK_CONTROL_MASK) m |= controlKey;
  if (state & GDK_MOD1_MASK) m |= optionKey;
  if (state & GDK_BUTTON1_MASK) m |= btnState;
  return m;
}

EventMessage Translate(GdkEvent* event) {
  EventMessage m{};
  m.gdkType = static_cast<std::uint32_t>(event->type);
  // Microseconds since RunModal set shownAt, turned into milliseconds: 2,500,000 becomes 2500.
  m.event.when = static_cast<UInt32>((g_get_monotonic_time() - gRelay.shownAt) / 1000);
  GdkModifierType state{};
  if (gdk_event_get_state(event, &state)) m.event.modifiers = ModifiersOf(state);
  gdouble x = 0, y = 0;
  // The point takes the vertical coordinate first. These are screen coordinates cut to whole
  // pixels; events without a position keep 0,0.
  if (gdk_event_get_root_coords(event, &x, &y)) m.event.where = {static_cast<SInt16>(y), static_cast<SInt16>(x)};
  switch (event->type) {
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE: {
      const guint32 character = gdk_keyval_to_unicode(event->key.keyval);
      m.event.what = event->type == GDK_KEY_PRESS ? keyDown : keyUp;
      // The key code goes in the second byte and the character in the lowest: code 38 with 'a'
      // (97) gives 38 * 256 + 97 = 9825. Characters above 0xFF keep only their low byte.
      m.event.message = (static_cast<UInt32>(event->key.hardware_keycode & 0xFF) << 8) | (character & 0xFF);
      break;
    }
    case GDK_BUTTON_PRESS:
      m.event.what = mouseDown;
      break;
    case GDK_BUTTON_RELEASE:
      m.event.what = mouseUp;
      break;
    case GDK_EXPOSE:
      m.event.what = updateEvt;
      break;
    case GDK_FOCUS_CHANGE:
      m.event.what = activateEvt;
      if (event->focus_change.in) m.event.modifiers |= activeFlag;
      break;
    default:
      // Event types with no case of their own share osEvt; gdkType still tells them apart.
      m.event.what = osEvt;
      break;
  }
  return m;
}

}  // namespace

// With a filter, each event is a blocking exchange: the next message read must be its FilterReply
// of the exact size, or the process leaves. A handled event never reaches GTK.
void RelayEvent(GdkEvent* event, gpointer) {
  if (gRelay.filter) {
    const EventMessage message = Translate(event);
    if (!WriteMessage(gRelay.fd, Kind::Event, &message, sizeof message)) Leave(2);
    Header header{};
    FilterReplyRecord reply{};
    if (!ReadHeader(gRelay.fd, &header) || header.kind != Kind::FilterReply || header.length != sizeof reply ||
        !ReadExactly(gRelay.fd, &reply, sizeof reply)) {
      Leave(2);
    }
    if (reply.handled != 0) return;
  }
  gtk_main_do_event(event);
}

gboolean WatchSocket(gint fd, GIOCondition condition, gpointer) {
  char byte;
  // Peeking leaves the byte for RelayEvent to read as part of a reply. A result of 0 means the
  // other end closed; -1 with nothing waiting keeps the watch going.
  if ((condition & (G_IO_HUP | G_IO_ERR)) != 0 || recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) Leave(2);
  return G_SOURCE_CONTINUE;
}

}  // namespace quorvel::dialogs
