// The sound settings dialog: format, channels, rate, sample size, bit rate and quality, with the
// summary of what the conversion makes of the source.
#include "SoundDialog.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "DialogKit.h"

namespace quorvel::dialogs {

using namespace quorvel::ui::protocol;
using quorvel::ui::SoundDialogSettings;

namespace {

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

ResultRecord RunSoundDialog(const SoundRequestRecord& request) {
  auto* dialog = new SoundDialog(request);
  return dialog->Run();
}

}  // namespace quorvel::dialogs
