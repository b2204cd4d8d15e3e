// The compression settings dialog: compressor, frame rate, key frames, data rate, quality, and
// the preview encoded on a thread of its own.
#include "ImageDialog.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "DialogKit.h"
#include "EventRelay.h"
#include "PreviewWorker.h"
#include "ui/DialogChoices.h"
#include "ui/SuggestedLimit.h"

namespace quorvel::dialogs {

using namespace quorvel::ui::protocol;
namespace choices = quorvel::ui::choices;

namespace {

using choices::kPreviewHeight;
using choices::kPreviewWidth;
using choices::kQualities;
using choices::kQualityNames;
using choices::QualityIndex;

class ImageDialog;

// One preview result on its way from the worker's callback to the main loop. It owns its copies of
// the settings and result, but only points at the dialog, which must still exist when it is
// delivered.
struct Delivery {
  ImageDialog* dialog;
  SCImageSettings settings;
  PreviewResult result;
};

// Runs the compression settings window. Build makes the controls, Load fills them from the
// request, and Current reads them back into a settings record. A change in most controls leads
// through RequestPreview to the worker, whose result returns through an idle callback to Deliver.
// Everything that touches a widget belongs on the main loop's thread.
class ImageDialog {
 public:
  ImageDialog(const ImageRequestRecord& request, PreviewImage image) : request_(request) {
    Build();
    // An image with no area leaves worker_ null; the dialog then works as usual but without
    // previews.
    if (image.width > 0 && image.height > 0) {
      // Each result reaches the dialog through the main loop.
      worker_ = std::make_unique<PreviewWorker>(std::move(image), quorvel::dialogs::MakePreview,
                                                [this](const SCImageSettings& settings, PreviewResult result) {
                                                  // g_idle_add may be called from any thread, while
                                                  // GTK widgets may not be touched from any thread, so
                                                  // the callback only queues the result here.
                                                  g_idle_add(
                                                      [](gpointer data) -> gboolean {
                                                        // Takes back ownership of the Delivery allocated
                                                        // below, so it is freed once Deliver returns.
                                                        // G_SOURCE_REMOVE makes the idle callback run once
                                                        // per result.
                                                        std::unique_ptr<Delivery> d(static_cast<Delivery*>(data));
                                                        d->dialog->Deliver(d->settings, d->result);
                                                        return G_SOURCE_REMOVE;
                                                      },
                                                      new Delivery{this, settings, std::move(result)});
                                                });
    }
  }
  ~ImageDialog() {
    worker_.reset();  // no delivery is made after this
    gtk_widget_destroy(dialog_);
  }

  ResultRecord Run() {
    Load(request_.settings);
    // Load triggers the change handlers only for controls whose value really changes. This call
    // makes sure of a first preview and of the right sensitivity even when none did.
    RequestPreview();
    const int response = RunModal(dialog_);
    ResultRecord result{};
    result.accepted = response == GTK_RESPONSE_OK ? 1 : 0;
    // Any response but OK, including Escape or closing the window, hands back the host's settings
    // exactly as they came.
    result.image = response == GTK_RESPONSE_OK ? Current() : request_.settings;
    return result;
  }

  void Deliver(const SCImageSettings& settings, const PreviewResult& result);

 private:
  void Build();
  void Load(const SCImageSettings& s);
  SCImageSettings Current();
  // Common end of the change handlers. The sensitivity is brought up to date even when there is no
  // worker.
  void RequestPreview() {
    UpdateSensitivity();
    if (worker_ != nullptr) worker_->Request(Current());
  }
  // While the data rate is automatic, the limit offered is the one for the frame's size at
  // the rate chosen, so that choosing "Restrict to" starts from a sensible number.
  void SuggestLimit() {
    // Once "Restrict to" is chosen, the number belongs to the user and a new frame rate no longer
    // changes it.
    if (!gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(rateAuto_))) return;
    const gchar* id = gtk_combo_box_get_active_id(GTK_COMBO_BOX(frameRate_));
    // The entry's id is the rate as a decimal 16.16 fixed-point number: 30 frames per second is 30
    // * 65536 = 1966080. No active entry counts as 0.
    const Fixed rate = id != nullptr ? static_cast<Fixed>(std::atol(id)) : 0;
    const SInt32 kbit = quorvel::ui::SuggestedLimitKbit(request_.width, request_.height, rate);
    // Setting a different value emits value-changed and so asks for another preview; an equal one
    // is left alone.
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
    // GTK emits "clicked" on the radio button being switched off as well as on the one switched
    // on, so only the active one may move the focus.
    if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(radio))) {
      // An insensitive widget cannot take the focus, so the number is enabled first, whichever
      // handler of the click has run already.
      gtk_widget_set_sensitive(GTK_WIDGET(spin), TRUE);
      gtk_widget_grab_focus(GTK_WIDGET(spin));
    }
  }
  static gchar* FormatQuality(GtkScale*, gdouble value, gpointer) {
    // Rounds to the nearest step, so 2.6 becomes 3, and the clamp keeps the index inside the table
    // of names.
    const int index = std::clamp(static_cast<int>(value + 0.5), 0, choices::kQualityCount - 1);
    // GTK frees the string returned by a format-value handler, so it must be a fresh copy and not
    // the table's own entry.
    return g_strdup(kQualityNames[index]);
  }

  // A copy of the whole request. Its settings are never changed here: Run returns them on cancel,
  // and Current starts from them.
  ImageRequestRecord request_;
  std::unique_ptr<PreviewWorker> worker_;
  // The pointers to controls own nothing: the controls belong to the window and are destroyed with
  // it.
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

// Creates the controls row by row. The handlers that receive this object are connected only at the
// end, so none of them can run while some of the controls they read are still null.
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
  // The list ends at its first zero entry. Only H.264 gets a line in the box; other types are
  // passed over.
  for (CodecType type : request_.compressors) {
    if (type == 0) break;
    if (type == kH264CodecType) gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(compressor_), "avc1", "H.264");
  }
  gtk_combo_box_set_active(GTK_COMBO_BOX(compressor_), 0);
  gtk_grid_attach(GTK_GRID(grid), MnemonicLabel("Com_pressor:", compressor_), 0, row, 1, 1);
  // The row number moves on only with the second attach, so a label and its control share a row.
  // New rows should keep this order.
  gtk_grid_attach(GTK_GRID(grid), compressor_, 1, row++, 1, 1);

  frameRate_ = gtk_combo_box_text_new();
  // The host's rate is in the list, in its place, whatever it is.
  for (const choices::FrameRateOption& option :
       choices::FrameRateOptions(request_.settings.frameRate, (request_.flags & kAllowZeroFrameRate) != 0)) {
    // The id is the rate itself as text, which Load uses to find the entry and Current and
    // SuggestLimit turn back into a number. The label is only for display.
    gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(frameRate_), std::to_string(option.rate).c_str(),
                              option.label.c_str());
  }
  GtkWidget* rateBox = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_box_pack_start(GTK_BOX(rateBox), frameRate_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(rateBox), gtk_label_new("frames per second"), FALSE, FALSE, 0);
  gtk_grid_attach(GTK_GRID(grid), MnemonicLabel("_Frame rate:", frameRate_), 0, row, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), rateBox, 1, row++, 1, 1);

  GtkWidget* keyBox = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  // A null group starts a new set of radio buttons; the two made from keyAuto_ join it, so exactly
  // one of the three is on.
  keyAuto_ = gtk_radio_button_new_with_mnemonic(nullptr, "_Automatic");
  keyEvery_ = gtk_radio_button_new_with_mnemonic_from_widget(GTK_RADIO_BUTTON(keyAuto_), "_Every");
  // The range starts at 1, so an interval read from this control is never 0.
  keySpin_ = gtk_spin_button_new_with_range(1, 100000, 1);
  keyAll_ = gtk_radio_button_new_with_mnemonic_from_widget(GTK_RADIO_BUTTON(keyAuto_), "A_ll");
  // RunModal shows the window with gtk_widget_show_all, which would reveal this button too. It
  // stays in the group while hidden, so Load has to move the selection off it.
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
  // GTK holds the value within 8 to 1000000, so a limit from the host or from SuggestLimit outside
  // that range is brought to the nearer end.
  rateSpin_ = gtk_spin_button_new_with_range(8, 1000000, 100);
  gtk_box_pack_start(GTK_BOX(limitBox), rateAuto_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(limitBox), rateLimit_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(limitBox), rateSpin_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(limitBox), gtk_label_new("kbit/s"), FALSE, FALSE, 0);
  GtkWidget* limitLabel = gtk_label_new("Data rate:");
  gtk_widget_set_halign(limitLabel, GTK_ALIGN_END);
  gtk_grid_attach(GTK_GRID(grid), limitLabel, 0, row, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), limitBox, 1, row++, 1, 1);

  // The five positions 0 to 4 are indexes into kQualities, so the range, the marks and the clamp
  // in Current must change together with that table.
  quality_ = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0, 4, 1);
  // Rounds the value to whole steps while the slider is dragged, so it does not stop between two
  // qualities.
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
  // Reserves the picture's area from the start, so the window does not grow when the first preview
  // arrives.
  gtk_widget_set_size_request(previewImage_, kPreviewWidth, kPreviewHeight);
  gtk_container_add(GTK_CONTAINER(frame), previewImage_);
  rateLabel_ = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(rateLabel_), 0);
  // Equal minimum and maximum widths keep the column steady: a longer summary or error wraps
  // instead of widening the dialog.
  gtk_label_set_width_chars(GTK_LABEL(rateLabel_), 44);
  gtk_label_set_max_width_chars(GTK_LABEL(rateLabel_), 44);
  gtk_label_set_line_wrap(GTK_LABEL(rateLabel_), TRUE);
  gtk_label_set_lines(GTK_LABEL(rateLabel_), 2);
  gtk_box_pack_start(GTK_BOX(previewBox), frame, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(previewBox), rateLabel_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(columns), previewBox, FALSE, FALSE, 0);

  for (GtkWidget* w : {compressor_, frameRate_}) g_signal_connect(w, "changed", G_CALLBACK(Changed), this);
  for (GtkWidget* w : {keyAuto_, keyEvery_, keyAll_, rateAuto_, rateLimit_}) {
    // Moving from one radio button to another emits "toggled" on both, so a single choice can ask
    // for a preview twice.
    g_signal_connect(w, "toggled", G_CALLBACK(Changed), this);
  }
  for (GtkWidget* w : {keySpin_, rateSpin_}) {
    g_signal_connect(w, "value-changed", G_CALLBACK(Changed), this);
    gtk_entry_set_activates_default(GTK_ENTRY(w), TRUE);
  }
  // This runs after Changed, which was connected to the same signal first. If the suggested limit
  // then differs, setting it emits value-changed, and a second request carries the new number.
  g_signal_connect(frameRate_, "changed", G_CALLBACK(RateChanged), this);
  g_signal_connect(rateAuto_, "toggled", G_CALLBACK(RateChanged), this);
  g_signal_connect(keyEvery_, "clicked", G_CALLBACK(FocusNumber), keySpin_);
  g_signal_connect(rateLimit_, "clicked", G_CALLBACK(FocusNumber), rateSpin_);
  g_signal_connect(quality_, "value-changed", G_CALLBACK(Changed), this);
  g_signal_connect(reordering_, "toggled", G_CALLBACK(Changed), this);
}

// Puts settings into the controls, with a fallback for values they cannot show. The handlers are
// already connected, so they run during these calls, and the order of the steps matters.
void ImageDialog::Load(const SCImageSettings& s) {
  // Tries the exact rate, then 30 frames per second (id 1966080), then the first entry. GTK
  // returns FALSE for an id that is not in the list.
  if (!gtk_combo_box_set_active_id(GTK_COMBO_BOX(frameRate_), std::to_string(s.frameRate).c_str()) &&
      !gtk_combo_box_set_active_id(GTK_COMBO_BOX(frameRate_), std::to_string(30 << 16).c_str())) {
    gtk_combo_box_set_active(GTK_COMBO_BOX(frameRate_), 0);
  }
  // An interval of 0 or less means none was given, and 24 is offered instead.
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(keySpin_), s.keyFrameInterval > 0 ? s.keyFrameInterval : 24);
  GtkWidget* key = s.keyFrames == SCImageSettings::kKeyFramesEvery ? keyEvery_
                   : s.keyFrames == SCImageSettings::kKeyFramesAll ? keyAll_
                                                                   : keyAuto_;
  // Without kAllowZeroKeyFrameRate the Automatic button is hidden, so settings that would select
  // it, unknown values included, go to "Every" with the interval set above.
  if (key == keyAuto_ && !(request_.flags & kAllowZeroKeyFrameRate)) key = keyEvery_;
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(key), TRUE);
  // A missing limit starts as 1000. That number lasts only if the limit is in force: with an
  // automatic data rate, SuggestLimit below replaces it.
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(rateSpin_), s.dataRateLimitKbit > 0 ? s.dataRateLimitKbit : 1000);
  gtk_toggle_button_set_active(
      GTK_TOGGLE_BUTTON(s.dataRate == SCImageSettings::kDataRateLimit ? rateLimit_ : rateAuto_), TRUE);
  gtk_range_set_value(GTK_RANGE(quality_), QualityIndex(s.quality));
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(s.multiPass ? multiPass_ : singlePass_), TRUE);
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(reordering_), s.frameReordering != 0);
  SuggestLimit();
  // Must come last: switching on "Every" or "Restrict to" above emits "clicked", and FocusNumber
  // then moves the focus into the number field.
  gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog_), GTK_RESPONSE_OK));
}

SCImageSettings ImageDialog::Current() {
  // Takes in digits typed but not yet committed, so that OK does not return the older number. A
  // changed value emits value-changed, which enters RequestPreview and this method again; the
  // inner call finds the text already committed and ends.
  gtk_spin_button_update(GTK_SPIN_BUTTON(keySpin_));
  gtk_spin_button_update(GTK_SPIN_BUTTON(rateSpin_));
  // Starting from the host's record passes on unchanged the fields that have no control here.
  SCImageSettings s = request_.settings;
  s.codecType = kH264CodecType;
  const gchar* id = gtk_combo_box_get_active_id(GTK_COMBO_BOX(frameRate_));
  s.frameRate = id != nullptr ? static_cast<Fixed>(std::atol(id)) : 0;
  s.keyFrames = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(keyEvery_)) ? SCImageSettings::kKeyFramesEvery
                : gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(keyAll_)) ? SCImageSettings::kKeyFramesAll
                                                                           : SCImageSettings::kKeyFramesAutomatic;
  // The interval, like the limit below, is filled in even when its mode is not chosen, so readers
  // must look at keyFrames and dataRate before using the numbers.
  s.keyFrameInterval = gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(keySpin_));
  s.dataRate = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(rateLimit_)) ? SCImageSettings::kDataRateLimit
                                                                           : SCImageSettings::kDataRateAutomatic;
  s.dataRateLimitKbit = gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(rateSpin_));
  // The same rounding and clamp as in FormatQuality, so the quality returned is the one whose name
  // was on show.
  const int q = std::clamp(static_cast<int>(gtk_range_get_value(GTK_RANGE(quality_)) + 0.5), 0, 4);
  s.quality = kQualities[q];
  s.multiPass = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(multiPass_)) ? 1 : 0;
  s.frameReordering = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(reordering_)) ? 1 : 0;
  return s;
}

// Shows one finished preview and reports it to the library. The settings are those the preview was
// made with, which may differ from what the controls hold by now.
void ImageDialog::Deliver(const SCImageSettings& settings, const PreviewResult& result) {
  if (!result.ok) {
    // A failure changes only the text: the last good picture stays, and neither a Text nor a
    // Preview message is sent.
    gtk_label_set_text(GTK_LABEL(rateLabel_), ("No preview: " + result.error).c_str());
    return;
  }
  const PreviewImage& image = result.decoded;
  GdkPixbuf* full = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, image.width, image.height);
  // Pixbuf rows may be padded, so the stride is asked for and not computed: a row 5 pixels wide
  // holds 15 bytes but can take 16.
  const int stride = gdk_pixbuf_get_rowstride(full);
  guchar* out = gdk_pixbuf_get_pixels(full);
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* in =
        image.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) * 4;
    guchar* row = out + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < image.width; ++x) {
      // The source holds blue, green, red and a fourth byte; the pixbuf wants red, green, blue, so
      // the outer two swap places and the fourth is dropped.
      row[x * 3] = in[x * 4 + 2];
      row[x * 3 + 1] = in[x * 4 + 1];
      row[x * 3 + 2] = in[x * 4];
    }
  }
  // The middle of the picture pixel for pixel, as a player shows it: what each quality does
  // to edges and detail shows only at full size.
  const int w = std::min(image.width, kPreviewWidth);
  const int h = std::min(image.height, kPreviewHeight);
  // Half of what is cut off lies on each side: 320 columns shown out of 640 start at column 160.
  // An image smaller than the preview area is shown whole, from offset 0.
  GdkPixbuf* shown = gdk_pixbuf_new_subpixbuf(full, (image.width - w) / 2, (image.height - h) / 2, w, h);
  gtk_image_set_from_pixbuf(GTK_IMAGE(previewImage_), shown);
  // The image widget holds its own reference to the cropped pixbuf, which in turn keeps the full
  // one alive, so both local references can be dropped.
  g_object_unref(shown);
  g_object_unref(full);

  const std::string text = choices::PreviewSummary(settings, result.estimateBytesPerSecond, result.busyBytesPerSecond);
  gtk_label_set_text(GTK_LABEL(rateLabel_), text.c_str());
  // The library receives the very text on the label, ahead of the figures. The busy rate goes out
  // only inside this text, as the record below has no field filled from it.
  SendText(text);

  PreviewRecord record{settings.quality, result.keyFrameBytes, result.estimateBytesPerSecond, result.psnr};
  if (!WriteMessage(gRelay.fd, Kind::Preview, &record, sizeof record)) Leave(2);
}

}  // namespace

ResultRecord RunImageDialog(const ImageRequestRecord& request, PreviewImage image) {
  // The object is not deleted after Run, so a delivery still queued points at a live dialog. The
  // window and the worker therefore last until the process ends.
  auto* dialog = new ImageDialog(request, std::move(image));
  return dialog->Run();
}

}  // namespace quorvel::dialogs
