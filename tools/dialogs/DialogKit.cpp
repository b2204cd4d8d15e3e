// Common dialog pieces.
#include "DialogKit.h"

#include <gdk/gdkx.h>

#include "EventRelay.h"

namespace quorvel::dialogs {

using namespace quorvel::ui::protocol;

namespace {

// The GNOME layout: 12 pixels from the window's edges to the buttons, 6 between them, and
// OK the default button, drawn as the action the dialog suggests.
constexpr int kEdge = 12;

void SendShown(GtkWidget* dialog);

// Buttons have their final places only after the window is mapped, so the report waits for this
// event. FALSE lets the other map-event handlers run as well.
gboolean Mapped(GtkWidget* dialog, GdkEvent*, gpointer) {
  SendShown(dialog);
  return FALSE;
}

// Enter accepts from any control but Cancel; Escape is the dialog's own close key.
gboolean EnterAccepts(GtkWidget* widget, GdkEventKey* event, gpointer) {
  const bool enter =
      event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter || event->keyval == GDK_KEY_ISO_Enter;
  // With Control, Alt or Shift held, the key goes on to GTK's own handling. Caps Lock and Num Lock
  // are not in the mask, so they do not stop Enter from accepting.
  if (!enter || (event->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SHIFT_MASK)) != 0) return FALSE;
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(widget));
  GtkWidget* cancel = gtk_dialog_get_widget_for_response(GTK_DIALOG(widget), GTK_RESPONSE_CANCEL);
  // With no focused widget the answer is OK. TRUE then ends the key's handling, so the focused
  // control does not act on the same Enter.
  gtk_dialog_response(GTK_DIALOG(widget), focus != nullptr && focus == cancel ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_OK);
  return TRUE;
}

// Gives the widget's box in the window's coordinates. When they cannot be translated the corner
// stays at 0,0, but the size is still filled in.
BoxRecord BoxOf(GtkWidget* widget, GtkWidget* window) {
  BoxRecord box{};
  gint x = 0, y = 0;
  if (gtk_widget_translate_coordinates(widget, window, 0, 0, &x, &y)) box = {x, y, 0, 0};
  box.width = gtk_widget_get_allocated_width(widget);
  box.height = gtk_widget_get_allocated_height(widget);
  return box;
}

// Sent once the window is mapped, with where its buttons ended up.
void SendShown(GtkWidget* dialog) {
  // A window can be mapped more than once, for example after being hidden; the flag keeps it to
  // one Shown message per process.
  static bool sent = false;
  if (sent) return;
  sent = true;
  ShownRecord shown{};
  GdkWindow* window = gtk_widget_get_window(dialog);
  // On a display other than X11 there is no XID, and the window field stays zero.
  if (window != nullptr && GDK_IS_X11_WINDOW(window)) shown.window = GDK_WINDOW_XID(window);
  shown.width = gtk_widget_get_allocated_width(dialog);
  shown.height = gtk_widget_get_allocated_height(dialog);
  GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  GtkWidget* cancel = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  shown.ok = BoxOf(ok, dialog);
  shown.cancel = BoxOf(cancel, dialog);
  shown.okIsDefault = gtk_widget_has_default(ok) &&
                      gtk_style_context_has_class(gtk_widget_get_style_context(ok), GTK_STYLE_CLASS_SUGGESTED_ACTION);
  if (!WriteMessage(gRelay.fd, Kind::Shown, &shown, sizeof shown)) Leave(2);
}

}  // namespace

// Ties the label's underlined letter to target, so Alt with that letter reaches the control. The
// end alignment sets the text against the control beside it.
GtkWidget* MnemonicLabel(const char* text, GtkWidget* target) {
  GtkWidget* label = gtk_label_new_with_mnemonic(text);
  gtk_label_set_mnemonic_widget(GTK_LABEL(label), target);
  gtk_widget_set_halign(label, GTK_ALIGN_END);
  return label;
}

// Builds the window without showing it; the caller fills the content area first and RunModal shows
// it. The map-event handler must be connected before then, or the Shown message would be missed.
GtkWidget* NewDialog(const char* title) {
  GtkWidget* dialog = gtk_dialog_new_with_buttons(title, nullptr, GTK_DIALOG_MODAL, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  "_OK", GTK_RESPONSE_OK, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  gtk_container_set_border_width(GTK_CONTAINER(dialog), 0);
  GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_widget_set_can_default(ok, TRUE);
  gtk_widget_grab_default(ok);
  gtk_style_context_add_class(gtk_widget_get_style_context(ok), GTK_STYLE_CLASS_SUGGESTED_ACTION);
  // The button row is reached as the parent of the OK button, so these settings rely on both
  // buttons sharing that box.
  GtkWidget* buttons = gtk_widget_get_parent(ok);
  gtk_container_set_border_width(GTK_CONTAINER(buttons), 0);
  gtk_box_set_spacing(GTK_BOX(buttons), 6);
  gtk_widget_set_margin_start(buttons, kEdge);
  gtk_widget_set_margin_end(buttons, kEdge);
  gtk_widget_set_margin_bottom(buttons, kEdge);
  gtk_widget_set_margin_top(buttons, 0);
  // Whatever the theme puts around the button row is taken off again.
  GtkWidget* outer = gtk_widget_get_parent(buttons);
  if (outer != nullptr && GTK_IS_CONTAINER(outer)) gtk_container_set_border_width(GTK_CONTAINER(outer), 0);
  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(content), 0);
  g_signal_connect(dialog, "map-event", G_CALLBACK(Mapped), nullptr);
  return dialog;
}

// The message carries the text's length and no terminating zero; an empty string is sent as a
// message of length 0.
void SendText(const std::string& text) {
  if (!WriteMessage(gRelay.fd, Kind::Text, text.data(), text.size())) Leave(2);
}

void SendResult(const ResultRecord& result) {
  if (!WriteMessage(gRelay.fd, Kind::Result, &result, sizeof result)) Leave(2);
}

// The handler is connected to the window, so it sees Enter before the focused control does.
// shownAt is set before anything is shown because relayed events count their time from it. The
// dialog still exists when this returns.
int RunModal(GtkWidget* dialog) {
  g_signal_connect(dialog, "key-press-event", G_CALLBACK(EnterAccepts), nullptr);
  gRelay.shownAt = g_get_monotonic_time();
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
  return gtk_dialog_run(GTK_DIALOG(dialog));
}

}  // namespace quorvel::dialogs
