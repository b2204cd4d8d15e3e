// The sound settings dialog: format, channels, rate, sample size, bit rate and quality, with the
// summary of what the conversion makes of the source.
#include "SoundDialog.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "DialogKit.h"
#include "ui/DialogChoices.h"

namespace quorvel::dialogs {

using namespace quorvel::ui::protocol;
using quorvel::ui::SoundDialogSettings;
namespace choices = quorvel::ui::choices;

namespace {

// The summary and source lines keep this width whatever they say, so that the window does
// not change its width with the format.
constexpr int kLineChars = 40;

// The same count as minimum and as maximum width pins the label's size request, and ellipsizing
// lets longer text be cut instead of widening the window.
GtkWidget* FixedWidthLabel(PangoEllipsizeMode ellipsize) {
  GtkWidget* label = gtk_label_new("");
  gtk_label_set_width_chars(GTK_LABEL(label), kLineChars);
  gtk_label_set_max_width_chars(GTK_LABEL(label), kLineChars);
  gtk_label_set_ellipsize(GTK_LABEL(label), ellipsize);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  return label;
}

class SoundDialog {
 public:
  explicit SoundDialog(const SoundRequestRecord& request) : request_(request) { Build(); }
  ~SoundDialog() { gtk_widget_destroy(dialog_); }

  // Load comes before Update so that the summary and the enabled controls reflect the request. Any
  // response other than OK, closing the window included, gives back the settings that came in, not
  // what the controls show.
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
  // GTK reports -1 when nothing is chosen. Reading that as 0 keeps the value usable as a table
  // index, which matters while Load is still setting the boxes one after another.
  static int Active(GtkWidget* combo) { return std::max(0, gtk_combo_box_get_active(GTK_COMBO_BOX(combo))); }
  static void Fill(GtkWidget* combo, const std::vector<std::string>& labels) {
    for (const std::string& label : labels) gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), label.c_str());
  }
  // The values are matched by position, so their order must follow the fields of SoundSelection.
  choices::SoundSelection Selection() const {
    return {Active(format_), Active(channels_), Active(rate_), Active(size_), Active(bitRate_), Active(quality_)};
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
  // The summary last sent, which Update compares with to avoid sending the same line twice.
  std::string summaryText_;
};

void SoundDialog::Build() {
  dialog_ = NewDialog("Sound Settings");
  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(grid), 8);
  gtk_grid_set_column_spacing(GTK_GRID(grid), 8);
  gtk_container_set_border_width(GTK_CONTAINER(grid), 12);
  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog_))), grid, TRUE, TRUE, 0);
  // The next free grid row, shared with the add lambda below. With a file and a format line the
  // boxes take rows 2 to 7 and the summary row 8; without a source they take 0 to 5 and the
  // summary 6.
  int row = 0;
  if (request_.source[0] != '\0') {
    // Which file is converted, and what it holds.
    const choices::SoundSource source = choices::ParseSoundSource(request_.source, sizeof request_.source);
    const std::string& file = source.file;
    GtkWidget* name = FixedWidthLabel(PANGO_ELLIPSIZE_MIDDLE);
    gtk_label_set_text(GTK_LABEL(name), ("Converting " + file).c_str());
    gtk_widget_set_tooltip_text(name, file.c_str());
    gtk_grid_attach(GTK_GRID(grid), name, 0, row++, 2, 1);
    SendText("Converting " + file + (source.hasFormat ? "\n" + source.format : std::string()));
    if (source.hasFormat) {
      GtkWidget* format = FixedWidthLabel(PANGO_ELLIPSIZE_END);
      gtk_label_set_text(GTK_LABEL(format), source.format.c_str());
      gtk_widget_set_margin_bottom(format, 6);
      gtk_style_context_add_class(gtk_widget_get_style_context(format), GTK_STYLE_CLASS_DIM_LABEL);
      gtk_grid_attach(GTK_GRID(grid), format, 0, row++, 2, 1);
    }
  }
  // Only the second attach moves row on, so a label and its box share a line. The signal is
  // connected after the box was filled, and Update is not called before summary_ exists because
  // nothing is selected during Build.
  auto add = [&](const char* label, GtkWidget* widget) {
    gtk_grid_attach(GTK_GRID(grid), MnemonicLabel(label, widget), 0, row, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), widget, 1, row++, 1, 1);
    g_signal_connect(widget, "changed", G_CALLBACK(Changed), this);
  };
  format_ = Combo();
  Fill(format_, choices::SoundFormatLabels());
  channels_ = Combo();
  Fill(channels_, choices::ChannelLabels());
  rate_ = Combo();
  Fill(rate_, choices::SampleRateLabels());
  size_ = Combo();
  Fill(size_, choices::SampleSizeLabels());
  bitRate_ = Combo();
  Fill(bitRate_, choices::BitRateLabels());
  quality_ = Combo();
  Fill(quality_, choices::AacQualityLabels());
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

// Setting a box emits "changed", so Update already runs in here while later boxes are unset. Run
// calls it once more at the end, which also covers the case where no box changed.
void SoundDialog::Load(const SoundDialogSettings& s) {
  const choices::SoundSelection selection = choices::SelectionFromSoundSettings(s);
  gtk_combo_box_set_active(GTK_COMBO_BOX(format_), selection.format);
  gtk_combo_box_set_active(GTK_COMBO_BOX(channels_), selection.channels);
  gtk_combo_box_set_active(GTK_COMBO_BOX(rate_), selection.sampleRate);
  gtk_combo_box_set_active(GTK_COMBO_BOX(size_), selection.sampleSize);
  gtk_combo_box_set_active(GTK_COMBO_BOX(bitRate_), selection.bitRate);
  gtk_combo_box_set_active(GTK_COMBO_BOX(quality_), selection.quality);
  gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog_), GTK_RESPONSE_OK));
}

// The way back from Load: list positions become settings again, including those of boxes that are
// greyed out.
SoundDialogSettings SoundDialog::Current() const { return choices::SoundSettingsFromSelection(Selection()); }

void SoundDialog::Update() {
  // The position in the format list is the index into kSoundFormats, so SoundFormatLabels must
  // list the formats in the table's order.
  const choices::SoundFormat& f = choices::kSoundFormats[Active(format_)];
  gtk_widget_set_sensitive(size_, f.sampleSize);
  gtk_widget_set_sensitive(bitRate_, f.bitRate);
  // Quality has no flag of its own and follows bitRate. Greyed boxes keep their selection, so it
  // is still there when the user returns to a format that uses it.
  gtk_widget_set_sensitive(quality_, f.bitRate);
  const std::string line = choices::SoundSummary(Selection());
  gtk_label_set_text(GTK_LABEL(summary_), line.c_str());
  // Different choices can lead to the same summary, and Run's final Update often repeats the last
  // one. Only a changed line is passed to SendText.
  if (line != summaryText_) {
    summaryText_ = line;
    SendText(line);
  }
}

}  // namespace

// Made with new because a local object would run the destructor on return and destroy the window
// before the caller has sent the result.
ResultRecord RunSoundDialog(const SoundRequestRecord& request) {
  auto* dialog = new SoundDialog(request);
  return dialog->Run();
}

}  // namespace quorvel::dialogs
