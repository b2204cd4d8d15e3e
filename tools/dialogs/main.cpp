// quorvel-dialogs: shows one settings dialog for the library that started it and answers
// over the socket it was given (--socket=FD). The library waits for the answer; while the
// dialog is up it hears of every event the dialog's windows see, and when a filter is
// installed each event waits for the filter's word before the dialog handles it.
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Preview.h"
#include "ui/DialogProtocol.h"
#include "ui/SuggestedLimit.h"

namespace {

using namespace quorvel::ui::protocol;
using quorvel::dialogs::PreviewImage;
using quorvel::dialogs::PreviewResult;
using quorvel::ui::SoundDialogSettings;

// Leaves at once, without the toolkit's clean-up: the process exists for one dialog.
[[noreturn]] void Leave(int status) { _exit(status); }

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

// ---- Events to the library ----

struct EventRelay {
  int fd = -1;
  bool filter = false;
  gint64 shownAt = 0;
};
EventRelay gRelay;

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
  m.event.when = static_cast<UInt32>((g_get_monotonic_time() - gRelay.shownAt) / 1000);
  GdkModifierType state{};
  if (gdk_event_get_state(event, &state)) m.event.modifiers = ModifiersOf(state);
  gdouble x = 0, y = 0;
  if (gdk_event_get_root_coords(event, &x, &y)) m.event.where = {static_cast<SInt16>(y), static_cast<SInt16>(x)};
  switch (event->type) {
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE: {
      const guint32 character = gdk_keyval_to_unicode(event->key.keyval);
      m.event.what = event->type == GDK_KEY_PRESS ? keyDown : keyUp;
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
      m.event.what = osEvt;
      break;
  }
  return m;
}

// Every event of the dialog's windows passes here before the toolkit handles it.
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

// The library went away: no one is left to answer.
gboolean WatchSocket(gint fd, GIOCondition condition, gpointer) {
  char byte;
  if ((condition & (G_IO_HUP | G_IO_ERR)) != 0 || recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) Leave(2);
  return G_SOURCE_CONTINUE;
}

// ---- Common dialog pieces ----

GtkWidget* MnemonicLabel(const char* text, GtkWidget* target) {
  GtkWidget* label = gtk_label_new_with_mnemonic(text);
  gtk_label_set_mnemonic_widget(GTK_LABEL(label), target);
  gtk_widget_set_halign(label, GTK_ALIGN_END);
  return label;
}

// The GNOME layout: 12 pixels from the window's edges to the buttons, 6 between them, and
// OK the default button, drawn as the action the dialog suggests.
constexpr int kEdge = 12;

void SendShown(GtkWidget* dialog);

gboolean Mapped(GtkWidget* dialog, GdkEvent*, gpointer) {
  SendShown(dialog);
  return FALSE;
}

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

// Enter accepts from any control but Cancel; Escape is the dialog's own close key.
gboolean EnterAccepts(GtkWidget* widget, GdkEventKey* event, gpointer) {
  const bool enter =
      event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter || event->keyval == GDK_KEY_ISO_Enter;
  if (!enter || (event->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SHIFT_MASK)) != 0) return FALSE;
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(widget));
  GtkWidget* cancel = gtk_dialog_get_widget_for_response(GTK_DIALOG(widget), GTK_RESPONSE_CANCEL);
  gtk_dialog_response(GTK_DIALOG(widget), focus != nullptr && focus == cancel ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_OK);
  return TRUE;
}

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
  static bool sent = false;
  if (sent) return;
  sent = true;
  ShownRecord shown{};
  GdkWindow* window = gtk_widget_get_window(dialog);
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

// The dialog's summary line, for the library's record of what the dialog said.
void SendText(const std::string& text) {
  if (!WriteMessage(gRelay.fd, Kind::Text, text.data(), text.size())) Leave(2);
}

void SendResult(const ResultRecord& result) {
  if (!WriteMessage(gRelay.fd, Kind::Result, &result, sizeof result)) Leave(2);
}

int RunModal(GtkWidget* dialog) {
  g_signal_connect(dialog, "key-press-event", G_CALLBACK(EnterAccepts), nullptr);
  gRelay.shownAt = g_get_monotonic_time();
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
  return gtk_dialog_run(GTK_DIALOG(dialog));
}

// ---- The compression settings dialog ----

struct FrameRateEntry {
  const char* label;
  Fixed rate;
};
constexpr FrameRateEntry kFrameRates[] = {
    {"Automatic", 0},   {"10", 10 << 16},   {"12", 12 << 16},   {"15", 15 << 16},   {"23.976", 1571276},
    {"24", 24 << 16},   {"25", 25 << 16},   {"29.97", 1964113}, {"30", 30 << 16},   {"48", 48 << 16},
    {"50", 50 << 16},   {"59.94", 3928227}, {"60", 60 << 16},   {"72", 72 << 16},   {"75", 75 << 16},
    {"90", 90 << 16},   {"100", 100 << 16}, {"120", 120 << 16}, {"144", 144 << 16}, {"165", 165 << 16},
    {"240", 240 << 16},
};

// A rate the list does not have, as it is shown: "37", "12.5".
std::string RateLabel(Fixed rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", rate / 65536.0);
  std::string label = text;
  while (label.back() == '0') label.pop_back();
  if (label.back() == '.') label.pop_back();
  return label;
}

// Megabytes (a million bytes) a minute, as a person reads them.
std::string MegabytesPerMinute(double bytesPerSecond) {
  const double mb = bytesPerSecond * 60 / 1e6;
  char text[32];
  std::snprintf(text, sizeof text, mb < 10 ? "%.2g MB" : "%.0f MB", mb);
  return text;
}
constexpr CodecQ kQualities[] = {codecMinQuality, codecLowQuality, codecNormalQuality, codecHighQuality,
                                 codecMaxQuality};
constexpr const char* kQualityNames[] = {"Least", "Low", "Medium", "High", "Best"};

int QualityIndex(CodecQ quality) {
  int best = 0;
  for (int i = 0; i < 5; ++i) {
    if (quality >= kQualities[i]) best = i;
  }
  return best;
}

class ImageDialog;

constexpr int kPreviewWidth = 320;
constexpr int kPreviewHeight = 240;

// Encodes previews on a thread of its own, always the latest settings asked for, and hands
// each result to the main loop.
class PreviewWorker {
 public:
  PreviewWorker(ImageDialog* owner, PreviewImage image) : owner_(owner), image_(std::move(image)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~PreviewWorker() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  void Request(const SCImageSettings& settings) {
    {
      std::lock_guard lock(mutex_);
      pending_ = settings;
    }
    wake_.notify_one();
  }
  const PreviewImage& image() const { return image_; }

 private:
  void Loop();

  ImageDialog* owner_;
  PreviewImage image_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<SCImageSettings> pending_;
  bool quit_ = false;
  std::thread thread_;
};

struct Delivery {
  ImageDialog* dialog;
  SCImageSettings settings;
  PreviewResult result;
};

class ImageDialog {
 public:
  ImageDialog(const ImageRequestRecord& request, PreviewImage image) : request_(request) {
    Build();
    if (image.width > 0 && image.height > 0) worker_ = std::make_unique<PreviewWorker>(this, std::move(image));
  }
  ~ImageDialog() {
    worker_.reset();  // no delivery is made after this
    gtk_widget_destroy(dialog_);
  }

  ResultRecord Run() {
    Load(request_.settings);
    RequestPreview();
    const int response = RunModal(dialog_);
    ResultRecord result{};
    result.accepted = response == GTK_RESPONSE_OK ? 1 : 0;
    result.image = response == GTK_RESPONSE_OK ? Current() : request_.settings;
    return result;
  }

  void Deliver(const SCImageSettings& settings, const PreviewResult& result);

 private:
  void Build();
  void Load(const SCImageSettings& s);
  SCImageSettings Current();
  void RequestPreview() {
    UpdateSensitivity();
    if (worker_ != nullptr) worker_->Request(Current());
  }
  // While the data rate is automatic, the limit offered is the one for the frame's size at
  // the rate chosen, so that choosing "Restrict to" starts from a sensible number.
  void SuggestLimit() {
    if (!gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(rateAuto_))) return;
    const gchar* id = gtk_combo_box_get_active_id(GTK_COMBO_BOX(frameRate_));
    const Fixed rate = id != nullptr ? static_cast<Fixed>(std::atol(id)) : 0;
    const SInt32 kbit = quorvel::ui::SuggestedLimitKbit(request_.width, request_.height, rate);
    if (gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(rateSpin_)) != kbit) {
      gtk_spin_button_set_value(GTK_SPIN_BUTTON(rateSpin_), kbit);
    }
  }
  void UpdateSensitivity() {
    gtk_widget_set_sensitive(keySpin_, gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(keyEvery_)));
    gtk_widget_set_sensitive(rateSpin_, gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(rateLimit_)));
  }

  static void Changed(GtkWidget*, gpointer self) { static_cast<ImageDialog*>(self)->RequestPreview(); }
  static void RateChanged(GtkWidget*, gpointer self) { static_cast<ImageDialog*>(self)->SuggestLimit(); }
  // Choosing "every N frames" or a limit puts the cursor in its number.
  static void FocusNumber(GtkWidget* radio, gpointer spin) {
    if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(radio))) {
      gtk_widget_set_sensitive(GTK_WIDGET(spin), TRUE);
      gtk_widget_grab_focus(GTK_WIDGET(spin));
    }
  }
  static gchar* FormatQuality(GtkScale*, gdouble value, gpointer) {
    const int index = std::clamp(static_cast<int>(value + 0.5), 0, 4);
    return g_strdup(kQualityNames[index]);
  }

  ImageRequestRecord request_;
  std::unique_ptr<PreviewWorker> worker_;
  GtkWidget* dialog_ = nullptr;
  GtkWidget* compressor_ = nullptr;
  GtkWidget* frameRate_ = nullptr;
  GtkWidget* keyAuto_ = nullptr;
  GtkWidget* keyEvery_ = nullptr;
  GtkWidget* keyAll_ = nullptr;
  GtkWidget* keySpin_ = nullptr;
  GtkWidget* rateAuto_ = nullptr;
  GtkWidget* rateLimit_ = nullptr;
  GtkWidget* rateSpin_ = nullptr;
  GtkWidget* quality_ = nullptr;
  GtkWidget* singlePass_ = nullptr;
  GtkWidget* multiPass_ = nullptr;
  GtkWidget* reordering_ = nullptr;
  GtkWidget* previewImage_ = nullptr;
  GtkWidget* rateLabel_ = nullptr;
};

void PreviewWorker::Loop() {
  for (;;) {
    SCImageSettings settings;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return quit_ || pending_.has_value(); });
      if (quit_) return;
      settings = *pending_;
      pending_.reset();
    }
    auto* delivery = new Delivery{owner_, settings, quorvel::dialogs::MakePreview(image_, settings)};
    {
      // A newer request makes this result stale; it is still shown until the next arrives.
      std::lock_guard lock(mutex_);
      if (quit_) {
        delete delivery;
        return;
      }
    }
    g_idle_add(
        [](gpointer data) -> gboolean {
          std::unique_ptr<Delivery> d(static_cast<Delivery*>(data));
          d->dialog->Deliver(d->settings, d->result);
          return G_SOURCE_REMOVE;
        },
        delivery);
  }
}

void ImageDialog::Build() {
  dialog_ = NewDialog("Compression Settings");
  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog_));
  GtkWidget* columns = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 18);
  gtk_container_set_border_width(GTK_CONTAINER(columns), 12);
  gtk_box_pack_start(GTK_BOX(content), columns, TRUE, TRUE, 0);

  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(grid), 8);
  gtk_grid_set_column_spacing(GTK_GRID(grid), 8);
  gtk_box_pack_start(GTK_BOX(columns), grid, FALSE, FALSE, 0);
  int row = 0;

  compressor_ = gtk_combo_box_text_new();
  for (CodecType type : request_.compressors) {
    if (type == 0) break;
    if (type == kH264CodecType) gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(compressor_), "avc1", "H.264");
  }
  gtk_combo_box_set_active(GTK_COMBO_BOX(compressor_), 0);
  gtk_grid_attach(GTK_GRID(grid), MnemonicLabel("Com_pressor:", compressor_), 0, row, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), compressor_, 1, row++, 1, 1);

  frameRate_ = gtk_combo_box_text_new();
  // The host's rate is in the list, in its place, whatever it is.
  const Fixed hostRate = request_.settings.frameRate;
  bool hostListed = hostRate <= 0;
  for (const FrameRateEntry& e : kFrameRates) {
    if (e.rate == 0 && !(request_.flags & kAllowZeroFrameRate)) continue;
    if (!hostListed && e.rate > hostRate) {
      gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(frameRate_), std::to_string(hostRate).c_str(),
                                RateLabel(hostRate).c_str());
      hostListed = true;
    }
    hostListed = hostListed || e.rate == hostRate;
    gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(frameRate_), std::to_string(e.rate).c_str(), e.label);
  }
  if (!hostListed) {
    gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(frameRate_), std::to_string(hostRate).c_str(),
                              RateLabel(hostRate).c_str());
  }
  GtkWidget* rateBox = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_box_pack_start(GTK_BOX(rateBox), frameRate_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(rateBox), gtk_label_new("frames per second"), FALSE, FALSE, 0);
  gtk_grid_attach(GTK_GRID(grid), MnemonicLabel("_Frame rate:", frameRate_), 0, row, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), rateBox, 1, row++, 1, 1);

  GtkWidget* keyBox = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  keyAuto_ = gtk_radio_button_new_with_mnemonic(nullptr, "_Automatic");
  keyEvery_ = gtk_radio_button_new_with_mnemonic_from_widget(GTK_RADIO_BUTTON(keyAuto_), "_Every");
  keySpin_ = gtk_spin_button_new_with_range(1, 100000, 1);
  keyAll_ = gtk_radio_button_new_with_mnemonic_from_widget(GTK_RADIO_BUTTON(keyAuto_), "A_ll");
  if (!(request_.flags & kAllowZeroKeyFrameRate)) gtk_widget_set_no_show_all(keyAuto_, TRUE);
  gtk_box_pack_start(GTK_BOX(keyBox), keyAuto_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(keyBox), keyEvery_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(keyBox), keySpin_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(keyBox), gtk_label_new("frames"), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(keyBox), keyAll_, FALSE, FALSE, 0);
  GtkWidget* keyLabel = gtk_label_new("Key frames:");
  gtk_widget_set_halign(keyLabel, GTK_ALIGN_END);
  gtk_grid_attach(GTK_GRID(grid), keyLabel, 0, row, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), keyBox, 1, row++, 1, 1);

  GtkWidget* limitBox = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  rateAuto_ = gtk_radio_button_new_with_mnemonic(nullptr, "A_utomatic");
  rateLimit_ = gtk_radio_button_new_with_mnemonic_from_widget(GTK_RADIO_BUTTON(rateAuto_), "Restrict _to");
  rateSpin_ = gtk_spin_button_new_with_range(8, 1000000, 100);
  gtk_box_pack_start(GTK_BOX(limitBox), rateAuto_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(limitBox), rateLimit_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(limitBox), rateSpin_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(limitBox), gtk_label_new("kbit/s"), FALSE, FALSE, 0);
  GtkWidget* limitLabel = gtk_label_new("Data rate:");
  gtk_widget_set_halign(limitLabel, GTK_ALIGN_END);
  gtk_grid_attach(GTK_GRID(grid), limitLabel, 0, row, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), limitBox, 1, row++, 1, 1);

  quality_ = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0, 4, 1);
  gtk_range_set_round_digits(GTK_RANGE(quality_), 0);
  gtk_range_set_increments(GTK_RANGE(quality_), 1, 1);
  gtk_scale_set_digits(GTK_SCALE(quality_), 0);
  for (int i = 0; i < 5; ++i) gtk_scale_add_mark(GTK_SCALE(quality_), i, GTK_POS_BOTTOM, nullptr);
  gtk_widget_set_size_request(quality_, 220, -1);
  g_signal_connect(quality_, "format-value", G_CALLBACK(FormatQuality), nullptr);
  gtk_grid_attach(GTK_GRID(grid), MnemonicLabel("_Quality:", quality_), 0, row, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), quality_, 1, row++, 1, 1);

  GtkWidget* passBox = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  singlePass_ = gtk_radio_button_new_with_mnemonic(nullptr, "_Single pass");
  multiPass_ =
      gtk_radio_button_new_with_mnemonic_from_widget(GTK_RADIO_BUTTON(singlePass_), "_Multi-pass (best quality)");
  gtk_box_pack_start(GTK_BOX(passBox), singlePass_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(passBox), multiPass_, FALSE, FALSE, 0);
  GtkWidget* passLabel = gtk_label_new("Encoding:");
  gtk_widget_set_halign(passLabel, GTK_ALIGN_END);
  gtk_grid_attach(GTK_GRID(grid), passLabel, 0, row, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), passBox, 1, row++, 1, 1);

  reordering_ = gtk_check_button_new_with_mnemonic("Frame _reordering");
  gtk_grid_attach(GTK_GRID(grid), reordering_, 1, row++, 1, 1);

  GtkWidget* previewBox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  GtkWidget* frame = gtk_frame_new("Preview, actual size");
  previewImage_ = gtk_image_new();
  gtk_widget_set_size_request(previewImage_, kPreviewWidth, kPreviewHeight);
  gtk_container_add(GTK_CONTAINER(frame), previewImage_);
  rateLabel_ = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(rateLabel_), 0);
  gtk_label_set_width_chars(GTK_LABEL(rateLabel_), 44);
  gtk_label_set_max_width_chars(GTK_LABEL(rateLabel_), 44);
  gtk_label_set_line_wrap(GTK_LABEL(rateLabel_), TRUE);
  gtk_label_set_lines(GTK_LABEL(rateLabel_), 2);
  gtk_box_pack_start(GTK_BOX(previewBox), frame, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(previewBox), rateLabel_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(columns), previewBox, FALSE, FALSE, 0);

  for (GtkWidget* w : {compressor_, frameRate_}) g_signal_connect(w, "changed", G_CALLBACK(Changed), this);
  for (GtkWidget* w : {keyAuto_, keyEvery_, keyAll_, rateAuto_, rateLimit_}) {
    g_signal_connect(w, "toggled", G_CALLBACK(Changed), this);
  }
  for (GtkWidget* w : {keySpin_, rateSpin_}) {
    g_signal_connect(w, "value-changed", G_CALLBACK(Changed), this);
    gtk_entry_set_activates_default(GTK_ENTRY(w), TRUE);
  }
  g_signal_connect(frameRate_, "changed", G_CALLBACK(RateChanged), this);
  g_signal_connect(rateAuto_, "toggled", G_CALLBACK(RateChanged), this);
  g_signal_connect(keyEvery_, "clicked", G_CALLBACK(FocusNumber), keySpin_);
  g_signal_connect(rateLimit_, "clicked", G_CALLBACK(FocusNumber), rateSpin_);
  g_signal_connect(quality_, "value-changed", G_CALLBACK(Changed), this);
  g_signal_connect(reordering_, "toggled", G_CALLBACK(Changed), this);
}

void ImageDialog::Load(const SCImageSettings& s) {
  if (!gtk_combo_box_set_active_id(GTK_COMBO_BOX(frameRate_), std::to_string(s.frameRate).c_str()) &&
      !gtk_combo_box_set_active_id(GTK_COMBO_BOX(frameRate_), std::to_string(30 << 16).c_str())) {
    gtk_combo_box_set_active(GTK_COMBO_BOX(frameRate_), 0);
  }
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(keySpin_), s.keyFrameInterval > 0 ? s.keyFrameInterval : 24);
  GtkWidget* key = s.keyFrames == SCImageSettings::kKeyFramesEvery ? keyEvery_
                   : s.keyFrames == SCImageSettings::kKeyFramesAll ? keyAll_
                                                                   : keyAuto_;
  if (key == keyAuto_ && !(request_.flags & kAllowZeroKeyFrameRate)) key = keyEvery_;
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(key), TRUE);
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(rateSpin_), s.dataRateLimitKbit > 0 ? s.dataRateLimitKbit : 1000);
  gtk_toggle_button_set_active(
      GTK_TOGGLE_BUTTON(s.dataRate == SCImageSettings::kDataRateLimit ? rateLimit_ : rateAuto_), TRUE);
  gtk_range_set_value(GTK_RANGE(quality_), QualityIndex(s.quality));
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(s.multiPass ? multiPass_ : singlePass_), TRUE);
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(reordering_), s.frameReordering != 0);
  SuggestLimit();
  gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog_), GTK_RESPONSE_OK));
}

SCImageSettings ImageDialog::Current() {
  gtk_spin_button_update(GTK_SPIN_BUTTON(keySpin_));
  gtk_spin_button_update(GTK_SPIN_BUTTON(rateSpin_));
  SCImageSettings s = request_.settings;
  s.codecType = kH264CodecType;
  const gchar* id = gtk_combo_box_get_active_id(GTK_COMBO_BOX(frameRate_));
  s.frameRate = id != nullptr ? static_cast<Fixed>(std::atol(id)) : 0;
  s.keyFrames = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(keyEvery_)) ? SCImageSettings::kKeyFramesEvery
                : gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(keyAll_)) ? SCImageSettings::kKeyFramesAll
                                                                           : SCImageSettings::kKeyFramesAutomatic;
  s.keyFrameInterval = gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(keySpin_));
  s.dataRate = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(rateLimit_)) ? SCImageSettings::kDataRateLimit
                                                                           : SCImageSettings::kDataRateAutomatic;
  s.dataRateLimitKbit = gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(rateSpin_));
  const int q = std::clamp(static_cast<int>(gtk_range_get_value(GTK_RANGE(quality_)) + 0.5), 0, 4);
  s.quality = kQualities[q];
  s.multiPass = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(multiPass_)) ? 1 : 0;
  s.frameReordering = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(reordering_)) ? 1 : 0;
  return s;
}

void ImageDialog::Deliver(const SCImageSettings& settings, const PreviewResult& result) {
  if (!result.ok) {
    gtk_label_set_text(GTK_LABEL(rateLabel_), ("No preview: " + result.error).c_str());
    return;
  }
  const PreviewImage& image = result.decoded;
  GdkPixbuf* full = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, image.width, image.height);
  const int stride = gdk_pixbuf_get_rowstride(full);
  guchar* out = gdk_pixbuf_get_pixels(full);
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* in =
        image.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) * 4;
    guchar* row = out + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < image.width; ++x) {
      row[x * 3] = in[x * 4 + 2];
      row[x * 3 + 1] = in[x * 4 + 1];
      row[x * 3 + 2] = in[x * 4];
    }
  }
  // The middle of the picture pixel for pixel, as a player shows it: what each quality does
  // to edges and detail shows only at full size.
  const int w = std::min(image.width, kPreviewWidth);
  const int h = std::min(image.height, kPreviewHeight);
  GdkPixbuf* shown = gdk_pixbuf_new_subpixbuf(full, (image.width - w) / 2, (image.height - h) / 2, w, h);
  gtk_image_set_from_pixbuf(GTK_IMAGE(previewImage_), shown);
  g_object_unref(shown);
  g_object_unref(full);

  const bool limited = settings.dataRate == SCImageSettings::kDataRateLimit &&
                       result.busyBytesPerSecond >= static_cast<std::uint32_t>(settings.dataRateLimitKbit * 125.0);
  const std::string text = "About " + MegabytesPerMinute(result.estimateBytesPerSecond) +
                           " per minute while the picture holds still, up to " +
                           MegabytesPerMinute(result.busyBytesPerSecond) +
                           (limited ? " (the limit) when all of it moves" : " when all of it moves");
  gtk_label_set_text(GTK_LABEL(rateLabel_), text.c_str());
  SendText(text);

  PreviewRecord record{settings.quality, result.keyFrameBytes, result.estimateBytesPerSecond, result.psnr};
  if (!WriteMessage(gRelay.fd, Kind::Preview, &record, sizeof record)) Leave(2);
}

// ---- The sound settings dialog ----

struct SoundFormat {
  OSType type;
  const char* label;
  bool sampleSize;  // the sample size applies
  bool bitRate;     // bit rate and quality apply
};
constexpr OSType kLinearPcm = FOUR_CHAR_CODE("twos");
constexpr SoundFormat kSoundFormats[] = {
    {FOUR_CHAR_CODE("mp4a"), "AAC", false, true},
    {FOUR_CHAR_CODE("alac"), "Apple Lossless", true, false},
    {FOUR_CHAR_CODE("ima4"), "IMA 4:1", false, false},
    {FOUR_CHAR_CODE("alaw"), "A-law 2:1", false, false},
    {FOUR_CHAR_CODE("ulaw"), "\xC2\xB5-law 2:1", false, false},
    {kLinearPcm, "Linear PCM", true, false},
};
constexpr UInt32 kSampleRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000};
constexpr UInt16 kSampleSizes[] = {8, 16, 24, 32};
constexpr UInt32 kBitRates[] = {32000, 48000, 64000, 96000, 128000, 160000, 192000, 256000, 320000};
constexpr struct {
  UInt32 value;
  const char* label;
} kAacQualities[] = {{0x20, "Low"}, {0x40, "Medium"}, {0x60, "High"}, {0x7F, "Best"}};
constexpr int kDefaultAacQuality = 2;  // High, when nothing was chosen before
// The summary and source lines keep this width whatever they say, so that the window does
// not change its width with the format.
constexpr int kLineChars = 40;

GtkWidget* FixedWidthLabel(PangoEllipsizeMode ellipsize) {
  GtkWidget* label = gtk_label_new("");
  gtk_label_set_width_chars(GTK_LABEL(label), kLineChars);
  gtk_label_set_max_width_chars(GTK_LABEL(label), kLineChars);
  gtk_label_set_ellipsize(GTK_LABEL(label), ellipsize);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  return label;
}

bool IsLinearPcm(OSType type) {
  return type == kLinearPcm || type == FOUR_CHAR_CODE("sowt") || type == FOUR_CHAR_CODE("in24") ||
         type == FOUR_CHAR_CODE("in32") || type == FOUR_CHAR_CODE("raw ") || type == FOUR_CHAR_CODE("lpcm");
}

class SoundDialog {
 public:
  explicit SoundDialog(const SoundRequestRecord& request) : request_(request) { Build(); }
  ~SoundDialog() { gtk_widget_destroy(dialog_); }

  ResultRecord Run() {
    Load(request_.settings);
    Update();
    const int response = RunModal(dialog_);
    ResultRecord result{};
    result.accepted = response == GTK_RESPONSE_OK ? 1 : 0;
    result.sound = response == GTK_RESPONSE_OK ? Current() : request_.settings;
    return result;
  }

 private:
  static GtkWidget* Combo() { return gtk_combo_box_text_new(); }
  static void Changed(GtkWidget*, gpointer self) { static_cast<SoundDialog*>(self)->Update(); }
  const SoundFormat& Format() const {
    const int i = std::max(0, gtk_combo_box_get_active(GTK_COMBO_BOX(format_)));
    return kSoundFormats[i];
  }

  void Build();
  void Load(const SoundDialogSettings& s);
  SoundDialogSettings Current() const;
  void Update();

  SoundRequestRecord request_;
  GtkWidget* dialog_ = nullptr;
  GtkWidget* format_ = nullptr;
  GtkWidget* channels_ = nullptr;
  GtkWidget* rate_ = nullptr;
  GtkWidget* size_ = nullptr;
  GtkWidget* bitRate_ = nullptr;
  GtkWidget* quality_ = nullptr;
  GtkWidget* summary_ = nullptr;
  std::string summaryText_;
};

void SoundDialog::Build() {
  dialog_ = NewDialog("Sound Settings");
  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(grid), 8);
  gtk_grid_set_column_spacing(GTK_GRID(grid), 8);
  gtk_container_set_border_width(GTK_CONTAINER(grid), 12);
  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog_))), grid, TRUE, TRUE, 0);
  int row = 0;
  if (request_.source[0] != '\0') {
    // Which file is converted, and what it holds.
    request_.source[sizeof request_.source - 1] = '\0';
    const std::string source = request_.source;
    const std::size_t newline = source.find('\n');
    const std::string file = source.substr(0, newline);
    GtkWidget* name = FixedWidthLabel(PANGO_ELLIPSIZE_MIDDLE);
    gtk_label_set_text(GTK_LABEL(name), ("Converting " + file).c_str());
    gtk_widget_set_tooltip_text(name, file.c_str());
    gtk_grid_attach(GTK_GRID(grid), name, 0, row++, 2, 1);
    SendText("Converting " + source);
    if (newline != std::string::npos) {
      GtkWidget* format = FixedWidthLabel(PANGO_ELLIPSIZE_END);
      gtk_label_set_text(GTK_LABEL(format), source.substr(newline + 1).c_str());
      gtk_widget_set_margin_bottom(format, 6);
      gtk_style_context_add_class(gtk_widget_get_style_context(format), GTK_STYLE_CLASS_DIM_LABEL);
      gtk_grid_attach(GTK_GRID(grid), format, 0, row++, 2, 1);
    }
  }
  auto add = [&](const char* label, GtkWidget* widget) {
    gtk_grid_attach(GTK_GRID(grid), MnemonicLabel(label, widget), 0, row, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), widget, 1, row++, 1, 1);
    g_signal_connect(widget, "changed", G_CALLBACK(Changed), this);
  };
  format_ = Combo();
  for (const SoundFormat& f : kSoundFormats) gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(format_), f.label);
  channels_ = Combo();
  gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(channels_), "Mono");
  gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(channels_), "Stereo");
  rate_ = Combo();
  for (UInt32 r : kSampleRates) {
    char label[32];
    std::snprintf(label, sizeof label, "%g kHz", r / 1000.0);
    gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(rate_), label);
  }
  size_ = Combo();
  for (UInt16 s : kSampleSizes)
    gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(size_), (std::to_string(s) + "-bit").c_str());
  bitRate_ = Combo();
  for (UInt32 b : kBitRates)
    gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(bitRate_), (std::to_string(b / 1000) + " kbit/s").c_str());
  quality_ = Combo();
  for (const auto& q : kAacQualities) gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(quality_), q.label);
  add("_Format:", format_);
  add("C_hannels:", channels_);
  add("Sample _rate:", rate_);
  add("Sample si_ze:", size_);
  add("_Bit rate:", bitRate_);
  add("_Quality:", quality_);
  summary_ = FixedWidthLabel(PANGO_ELLIPSIZE_END);
  gtk_label_set_lines(GTK_LABEL(summary_), 2);
  gtk_grid_attach(GTK_GRID(grid), summary_, 0, row++, 2, 1);
}

template <typename T, std::size_t N>
int Nearest(const T (&values)[N], UInt32 wanted) {
  int best = 0;
  for (std::size_t i = 0; i < N; ++i) {
    const auto distance = [&](std::size_t k) { return wanted > values[k] ? wanted - values[k] : values[k] - wanted; };
    if (distance(i) < distance(static_cast<std::size_t>(best))) best = static_cast<int>(i);
  }
  return best;
}

void SoundDialog::Load(const SoundDialogSettings& s) {
  int format = 0;
  for (std::size_t i = 0; i < std::size(kSoundFormats); ++i) {
    if (kSoundFormats[i].type == s.format || (IsLinearPcm(s.format) && kSoundFormats[i].type == kLinearPcm)) {
      format = static_cast<int>(i);
    }
  }
  gtk_combo_box_set_active(GTK_COMBO_BOX(format_), format);
  gtk_combo_box_set_active(GTK_COMBO_BOX(channels_), s.channels == 1 ? 0 : 1);
  gtk_combo_box_set_active(GTK_COMBO_BOX(rate_), Nearest(kSampleRates, s.sampleRate ? s.sampleRate : 44100));
  gtk_combo_box_set_active(GTK_COMBO_BOX(size_), Nearest(kSampleSizes, s.sampleSize ? s.sampleSize : 16));
  gtk_combo_box_set_active(GTK_COMBO_BOX(bitRate_), Nearest(kBitRates, s.bitRate ? s.bitRate : 128000));
  int quality = s.quality == 0 ? kDefaultAacQuality : 0;
  for (std::size_t i = 0; i < std::size(kAacQualities); ++i) {
    if (s.quality != 0 && s.quality >= kAacQualities[i].value) quality = static_cast<int>(i);
  }
  gtk_combo_box_set_active(GTK_COMBO_BOX(quality_), quality);
  gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog_), GTK_RESPONSE_OK));
}

SoundDialogSettings SoundDialog::Current() const {
  SoundDialogSettings s{};
  const SoundFormat& f = Format();
  s.format = f.type;
  s.channels = gtk_combo_box_get_active(GTK_COMBO_BOX(channels_)) == 0 ? 1 : 2;
  s.sampleRate = kSampleRates[std::max(0, gtk_combo_box_get_active(GTK_COMBO_BOX(rate_)))];
  s.sampleSize = f.sampleSize ? kSampleSizes[std::max(0, gtk_combo_box_get_active(GTK_COMBO_BOX(size_)))] : 16;
  if (f.type == kLinearPcm && s.sampleSize == 24) s.format = FOUR_CHAR_CODE("in24");
  if (f.type == kLinearPcm && s.sampleSize == 32) s.format = FOUR_CHAR_CODE("in32");
  if (f.bitRate) {
    s.bitRate = kBitRates[std::max(0, gtk_combo_box_get_active(GTK_COMBO_BOX(bitRate_)))];
    s.quality = kAacQualities[std::max(0, gtk_combo_box_get_active(GTK_COMBO_BOX(quality_)))].value;
  }
  return s;
}

void SoundDialog::Update() {
  const SoundFormat& f = Format();
  gtk_widget_set_sensitive(size_, f.sampleSize);
  gtk_widget_set_sensitive(bitRate_, f.bitRate);
  gtk_widget_set_sensitive(quality_, f.bitRate);
  const SoundDialogSettings s = Current();
  double bytesPerSecond = 0;
  char detail[64];
  const char* layout = s.channels == 1 ? "mono" : "stereo";
  if (f.bitRate) {
    bytesPerSecond = s.bitRate / 8.0;
    std::snprintf(detail, sizeof detail, "%u kbit/s", static_cast<unsigned>(s.bitRate / 1000));
  } else {
    const double pcm = static_cast<double>(s.sampleRate) * s.channels * s.sampleSize / 8;
    if (f.type == FOUR_CHAR_CODE("ima4"))
      bytesPerSecond = s.sampleRate * s.channels * 34.0 / 64;
    else if (f.type == FOUR_CHAR_CODE("alaw") || f.type == FOUR_CHAR_CODE("ulaw"))
      bytesPerSecond = s.sampleRate * s.channels;
    else if (f.type == FOUR_CHAR_CODE("alac"))
      bytesPerSecond = pcm * 0.6;  // typical music
    else
      bytesPerSecond = pcm;
    if (f.sampleSize) {
      std::snprintf(detail, sizeof detail, "%u-bit, %.1f kHz %s", static_cast<unsigned>(s.sampleSize),
                    s.sampleRate / 1000.0, layout);
    } else {
      std::snprintf(detail, sizeof detail, "%.1f kHz %s", s.sampleRate / 1000.0, layout);
    }
  }
  // Megabytes of a million bytes: 128 kbit/s is 0.96 MB a minute, 192 kbit/s 1.44 MB.
  const double megabytes = bytesPerSecond * 60 / 1e6;
  char text[160];
  // Lossless sizes depend on the sound; the others are exact.
  std::snprintf(text, sizeof text, "%s, %s\n%s%.3g MB per minute", f.label, detail,
                f.type == FOUR_CHAR_CODE("alac") ? "about " : "", megabytes);
  const std::string line = text;
  gtk_label_set_text(GTK_LABEL(summary_), line.c_str());
  if (line != summaryText_) {
    summaryText_ = line;
    SendText(line);
  }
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
    auto* dialog = new ImageDialog(image, std::move(picture));
    SendResult(dialog->Run());
  } else {
    auto* dialog = new SoundDialog(sound);
    SendResult(dialog->Run());
  }
  Leave(0);
}
