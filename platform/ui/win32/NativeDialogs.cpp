// The native Windows settings dialogs: the same lists, defaults and results as the GTK
// helper (ui/DialogChoices), in the Windows layout (7 dialog units from the edges, OK the
// default button, OK and Cancel at the bottom right).
#include "ui/win32/NativeDialogs.h"

#include <commctrl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PreviewWorker.h"
#include "platform/testing/DialogProbe.h"
#include "ui/DialogChoices.h"
#include "ui/SuggestedLimit.h"

namespace quorvel::ui::win32 {
namespace {

namespace choices = quorvel::ui::choices;
using protocol::ImageRequestRecord;
using protocol::ResultRecord;
using protocol::SoundRequestRecord;

// Held for each access to gProbe, by UpdateProbe as well as by the snapshot and reset functions at
// the end. It is not recursive, so a callable given to UpdateProbe must not call UpdateProbe
// itself.
std::mutex gProbeMutex;
DialogProbeState gProbe;

template <typename F>
void UpdateProbe(F&& update) {
  std::lock_guard lock(gProbeMutex);
  update(gProbe);
}

// A preview result reaches the dialog as this message, its payload a PreviewDelivery.
constexpr UINT kPreviewMessage = WM_APP + 1;

// The first call measures and the second fills. The length is passed explicitly, so no terminating
// zero is counted. Empty text returns early because MultiByteToWideChar treats a length of 0 as an
// error.
std::wstring Widen(const std::string& text) {
  if (text.empty()) return {};
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(std::max(length, 0)), L'\0');
  if (length > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  }
  return wide;
}

// An empty dialog in memory: the controls are made when it starts.
std::vector<WORD> DialogTemplate(const wchar_t* title) {
  // The block is built in words because the header, the menu, class and title entries and the font
  // must follow one another in this exact order. The zeroed header has a control count of 0, so no
  // control entries follow.
  std::vector<WORD> words(sizeof(DLGTEMPLATE) / sizeof(WORD), 0);
  DLGTEMPLATE header{};
  // DS_SETFONT announces that a point size and a face name follow the title; the flag and those
  // words must stay together. WS_VISIBLE is left out, so the dialog stays hidden while its
  // controls are made and Run shows it finished.
  header.style = DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU;
  header.cx = 100;
  header.cy = 50;  // sized to its controls when they are made
  std::memcpy(words.data(), &header, sizeof header);
  words.push_back(0);  // no menu
  words.push_back(0);  // the dialog class
  for (const wchar_t* c = title; *c != 0; ++c) words.push_back(static_cast<WORD>(*c));
  words.push_back(0);
  words.push_back(8);  // point size of the font
  for (const wchar_t* c = L"MS Shell Dlg"; *c != 0; ++c) words.push_back(static_cast<WORD>(*c));
  words.push_back(0);
  return words;
}

// What both dialogs share: the window, its controls in dialog units, OK and Cancel, the
// modal run with the filter.
class DialogBase {
 public:
  explicit DialogBase(const DialogContext& context) : context_(context) {}
  virtual ~DialogBase() = default;

  // Shows the dialog and runs it until it is answered; true when accepted.
  bool Run(const wchar_t* title, OSErr* error);
  // Lets go of what the dialog holds beside its window; called before the window goes.
  virtual void Finish() {}

 protected:
  // Called once while WM_INITDIALOG is handled, with hwnd_ and font_ already set. It must make its
  // controls and end up calling FinishLayout, which adds the two buttons and sizes the window.
  virtual void Build() = 0;
  // Gets control notifications except those of OK and Cancel, and none that arrive while Build
  // runs.
  virtual void Command(int id, int code) = 0;
  // Called on OK while the controls still exist. The subclass has to copy its choice here, because
  // the window is destroyed before Run returns.
  virtual void Accept() = 0;
  virtual INT_PTR Other(UINT, WPARAM, LPARAM) { return FALSE; }

  // Dialog units follow the dialog's font: 4 across make one average character width. With
  // characters 8 pixels wide, X(50) is 50 * 8 / 4 = 100. Needs hwnd_, so it works from Build
  // onwards.
  int X(int dlu) const {
    RECT r{0, 0, dlu, 0};
    MapDialogRect(hwnd_, &r);
    return r.right;
  }
  int Y(int dlu) const {
    RECT r{0, 0, 0, dlu};
    MapDialogRect(hwnd_, &r);
    return r.bottom;
  }
  // A child control at a place in pixels.
  HWND AddPixels(const wchar_t* cls, const std::string& text, DWORD style, int x, int y, int w, int h, int id,
                 DWORD exStyle = 0) {
    // For a child window the menu argument carries the control's id, which GetDlgItem later looks
    // up.
    HWND control =
        CreateWindowExW(exStyle, cls, Widen(text).c_str(), WS_CHILD | WS_VISIBLE | style, x, y, w, h, hwnd_,
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
    // A control made by CreateWindowExW starts with the system font, not the dialog's, so it is
    // handed over here.
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
    return control;
  }
  // A child control at a place in dialog units.
  HWND Add(const wchar_t* cls, const std::string& text, DWORD style, int x, int y, int w, int h, int id,
           DWORD exStyle = 0) {
    return AddPixels(cls, text, style, X(x), Y(y), X(w), Y(h), id, exStyle);
  }
  // Set 2 units below the row's top so that the 8-unit text lines up with the taller field beside
  // it. The id is -1 because labels are never looked up.
  HWND Label(const std::string& text, int x, int y, int w) {
    return Add(WC_STATICW, text, SS_LEFT, x, y + 2, w, 8, -1);
  }
  HWND Combo(const std::vector<std::string>& items, int x, int y, int w, int id) {
    // The height of 150 covers the dropped-down list too, not just the closed field.
    HWND combo = Add(WC_COMBOBOXW, "", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP | WS_GROUP, x, y, w, 150, id);
    for (const std::string& item : items)
      SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Widen(item).c_str()));
    return combo;
  }
  // With nothing selected CB_GETCURSEL gives -1, which becomes 0 here, so callers can use the
  // result as an index as long as the list it indexes is not empty.
  static int Selected(HWND combo) { return std::max(0, static_cast<int>(SendMessageW(combo, CB_GETCURSEL, 0, 0))); }
  static void Select(HWND combo, int index) { SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(index), 0); }
  static bool Checked(HWND button) { return SendMessageW(button, BM_GETCHECK, 0, 0) == BST_CHECKED; }
  static void Check(HWND button, bool on) { SendMessageW(button, BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0); }
  void SetText(HWND control, const std::string& text) { SetWindowTextW(control, Widen(text).c_str()); }
  // The summary line changed: shown, and recorded for whoever watches the dialog.
  void Say(HWND control, const std::string& text) {
    SetText(control, text);
    UpdateProbe([&](DialogProbeState& p) { p.texts.push_back(text); });
  }
  // OK and Cancel at the bottom right under everything at contentBottom (pixels), and the
  // window sized to contentRight x the buttons' bottom, centred on its owner or the screen.
  void FinishLayout(int contentRight, int contentBottom);

  HWND hwnd_ = nullptr;
  HFONT font_ = nullptr;
  DialogContext context_;
  // True while Build runs. Filling an edit field sends EN_CHANGE just as typing does, and this
  // flag keeps such notifications from starting previews on half-filled controls.
  bool loading_ = false;

 private:
  static INT_PTR CALLBACK Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  // For messages that are sent rather than queued, which the loop in Run never sees. The filter's
  // answer is dropped, since the dialog must handle these in any case.
  void Filter(const MSG& message) {
    if (!context_.filter) return;
    UpdateProbe([](DialogProbeState& p) { ++p.eventsForwarded; });
    (void)context_.filter(EventFromMessage(message, shownAt_));
  }

  // Set by OK or Cancel and read by the loop in Run, which then tears the window down.
  bool done_ = false;
  bool accepted_ = false;
  // The tick count at WM_INITDIALOG; event times given to the filter are counted from it.
  DWORD shownAt_ = 0;
};

// Ties the window to its object: the pointer passed at creation arrives with WM_INITDIALOG and is
// kept in DWLP_USER for later messages. Returning FALSE leaves a message to the default dialog
// handling.
INT_PTR CALLBACK DialogBase::Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<DialogBase*>(GetWindowLongPtrW(hwnd, DWLP_USER));
  if (message == WM_INITDIALOG) {
    self = reinterpret_cast<DialogBase*>(lParam);
    SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
    // CreateDialogIndirectParamW has not returned yet at this point, so the handle is stored here;
    // Build and its helpers all depend on it.
    self->hwnd_ = hwnd;
    self->font_ = reinterpret_cast<HFONT>(SendMessageW(hwnd, WM_GETFONT, 0, 0));
    self->shownAt_ = GetTickCount();
    // The filter hears of the dialog's start first, as of every later message.
    MSG start{hwnd, message, wParam, lParam, self->shownAt_, {}};
    GetCursorPos(&start.pt);
    self->Filter(start);
    self->loading_ = true;
    self->Build();
    self->loading_ = false;
    SetFocus(GetDlgItem(hwnd, IDOK));
    return FALSE;  // the focus is set
  }
  // Some messages, such as WM_SETFONT, arrive before WM_INITDIALOG, when no object is attached
  // yet.
  if (self == nullptr) return FALSE;
  switch (message) {
    case WM_ACTIVATE: {
      // Sent, not posted: the filter hears of it, the dialog handles it in any case.
      MSG activate{hwnd, message, wParam, lParam, GetTickCount(), {}};
      GetCursorPos(&activate.pt);
      self->Filter(activate);
      return FALSE;
    }
    case WM_COMMAND: {
      const int id = LOWORD(wParam);
      // Enter, Esc and the close box end up here as well, since the dialog manager turns them into
      // IDOK or IDCANCEL. The dialog is modeless underneath, so EndDialog is not used: done_ ends
      // the loop in Run. Accept comes first, while the controls can still be read.
      if (id == IDOK || id == IDCANCEL) {
        if (id == IDOK) self->Accept();
        self->accepted_ = id == IDOK;
        self->done_ = true;
        return TRUE;
      }
      if (!self->loading_) self->Command(id, HIWORD(wParam));
      return TRUE;
    }
    default:
      return self->Other(message, wParam, lParam);
  }
}

void DialogBase::FinishLayout(int contentRight, int contentBottom) {
  const int buttonWidth = X(50), buttonHeight = Y(14), gap = X(4);
  const int top = contentBottom + Y(7);
  // Never narrower than the left margin, two buttons and their gap. With characters 8 pixels wide
  // that is 14 + 2 * 100 + 8 = 222 pixels.
  const int right = std::max(contentRight, X(7) + 2 * buttonWidth + gap);
  HWND cancel = AddPixels(WC_BUTTONW, "Cancel", BS_PUSHBUTTON | WS_TABSTOP | WS_GROUP, right - buttonWidth, top,
                          buttonWidth, buttonHeight, IDCANCEL);
  HWND ok = AddPixels(WC_BUTTONW, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP | WS_GROUP, right - 2 * buttonWidth - gap, top,
                      buttonWidth, buttonHeight, IDOK);
  // OK comes first in the tab order, then Cancel.
  SetWindowPos(ok, cancel, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  // SetWindowPos puts a window directly behind the one named, and the tab order follows that
  // order, so this second call is what leaves Cancel right after OK.
  SetWindowPos(cancel, ok, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  // Makes Enter press OK when no other button has the focus. Run reads the id back for the probe.
  SendMessageW(hwnd_, DM_SETDEFID, IDOK, 0);

  // This is the client area with a 7-unit margin at the right and bottom. SetWindowPos takes the
  // outer size, so the caption and frame are added before the window is sized.
  RECT frame{0, 0, right + X(7), top + buttonHeight + Y(7)};
  AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongW(hwnd_, GWL_STYLE)), FALSE,
                     static_cast<DWORD>(GetWindowLongW(hwnd_, GWL_EXSTYLE)));
  const int width = frame.right - frame.left, height = frame.bottom - frame.top;
  RECT around{};
  // Without an owner, or when its rectangle can't be read, the dialog is centred in the work area
  // of the primary screen, which leaves out the taskbar.
  if (context_.owner == nullptr || !GetWindowRect(context_.owner, &around)) {
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &around, 0);
  }
  // An owner from 100 to 900 and a dialog 600 wide give 100 + (800 - 600) / 2 = 200. A dialog
  // wider than its owner can come out negative, as with an owner from 0 to 400, which gives -100;
  // the position is then raised to 0.
  const int x = std::max(0L, around.left + (around.right - around.left - width) / 2);
  const int y = std::max(0L, around.top + (around.bottom - around.top - height) / 2);
  SetWindowPos(hwnd_, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

// Acts as a modal dialog but is built from a modeless one with its own message loop, because the
// filter has to see each queued message before the dialog does. The order is: create hidden,
// disable the owner, show, record the layout for the probe, loop, clean up.
bool DialogBase::Run(const wchar_t* title, OSErr* error) {
  *error = noErr;
  // Registers the trackbar and up-down window classes; creating the quality slider or the number
  // arrows needs them.
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_BAR_CLASSES | ICC_UPDOWN_CLASS | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);
  const std::vector<WORD> words = DialogTemplate(title);
  HWND owner = context_.owner != nullptr && IsWindow(context_.owner) ? context_.owner : nullptr;
  // Stored back before the window is created, because FinishLayout centres on context_.owner and
  // runs inside the creation call below.
  context_.owner = owner;
  // WM_INITDIALOG is handled before this returns, so the controls are already built, filled and
  // laid out afterwards.
  HWND dialog = CreateDialogIndirectParamW(GetModuleHandleW(nullptr), reinterpret_cast<LPCDLGTEMPLATEW>(words.data()),
                                           owner, Procedure, reinterpret_cast<LPARAM>(this));
  if (dialog == nullptr) {
    *error = ioErr;
    return false;
  }
  // EnableWindow returns nonzero when the window was disabled before. Remembering this keeps an
  // owner that someone else had disabled from being enabled at the end.
  const bool ownerWasEnabled = owner != nullptr && !EnableWindow(owner, FALSE);
  ShowWindow(dialog, SW_SHOW);
  SetForegroundWindow(dialog);
  UpdateWindow(dialog);
  {
    RECT window{};
    GetWindowRect(dialog, &window);
    // Button places are recorded relative to the outer top left corner of the dialog, caption and
    // frame included.
    auto box = [&](int id) {
      RECT r{};
      GetWindowRect(GetDlgItem(dialog, id), &r);
      return DialogBox{r.left - window.left, r.top - window.top, r.right - r.left, r.bottom - r.top};
    };
    // DM_GETDEFID puts the id in the low word and a flag in the high word, so only the low word is
    // compared. The low four bits of a button's style hold its type.
    const bool okDefault = LOWORD(SendMessageW(dialog, DM_GETDEFID, 0, 0)) == IDOK &&
                           (GetWindowLongW(GetDlgItem(dialog, IDOK), GWL_STYLE) & 0xF) == BS_DEFPUSHBUTTON;
    UpdateProbe([&](DialogProbeState& p) {
      p.shown = true;
      p.window = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(dialog));
      p.windowWidth = window.right - window.left;
      p.windowHeight = window.bottom - window.top;
      p.ok = box(IDOK);
      p.cancel = box(IDCANCEL);
      p.okIsDefault = okDefault;
    });
  }

  MSG message{};
  while (!done_) {
    // No window is named, so messages for the thread's other windows are fetched as well and the
    // host's windows go on painting while the dialog is up.
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    // 0 means WM_QUIT and -1 a failure. Both leave accepted_ false, so the dialog counts as
    // cancelled.
    if (got <= 0) {
      // The host is quitting: the dialog is cancelled and the quit is left for its loop.
      if (got == 0) PostQuitMessage(static_cast<int>(message.wParam));
      break;
    }
    const bool ours = message.hwnd == dialog || IsChild(dialog, message.hwnd);
    // The filter sees messages for the dialog and its controls only. Preview messages are kept
    // from it because their payload is a heap object that the dialog must free; if the filter
    // swallowed one, the object would leak.
    if (ours && message.message != kPreviewMessage && context_.filter) {
      UpdateProbe([](DialogProbeState& p) { ++p.eventsForwarded; });
      // A filter that returns true has dealt with the event, and the dialog never sees the
      // message.
      if (context_.filter(EventFromMessage(message, shownAt_))) continue;
    }
    // Handles Tab, the arrow keys, Enter and Esc, and dispatches the message itself when it
    // returns true. Dispatching again would deliver the message twice.
    if (!IsDialogMessageW(dialog, &message)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  // The owner is enabled before the dialog is destroyed. Were it still disabled then, Windows
  // would pass activation to some other window, possibly one of another program.
  if (owner != nullptr && ownerWasEnabled) EnableWindow(owner, TRUE);
  // Has to come before DestroyWindow, since pending preview messages can be taken from the queue
  // only while the window exists.
  Finish();
  DestroyWindow(dialog);
  if (owner != nullptr) SetActiveWindow(owner);
  return accepted_;
}

// ---- Compression settings ----

enum ImageControl {
  // The order matters: CheckRadioButton works on id ranges, so each set of radio buttons must stay
  // consecutive and hold no other control. Starting at 100 keeps clear of IDOK and IDCANCEL.
  kCompressor = 100,
  kFrameRate,
  kKeyAuto,
  kKeyEvery,
  kKeyAll,
  kKeyInterval,
  kKeySpin,
  kRateAuto,
  kRateLimit,
  kRateKbit,
  kRateSpin,
  kQuality,
  kQualityName,
  kSinglePass,
  kMultiPass,
  kReordering,
  kPreview,
  kSummary,
};

// Carries the settings the result was made with, so the summary describes the picture shown even
// when the controls have changed since.
struct PreviewDelivery {
  SCImageSettings settings;
  dialogs::PreviewResult result;
};

// A change in the controls runs through RequestPreview, which hands Current() to worker_; the
// result comes back as kPreviewMessage and Deliver copies it into the DIB section that DrawPreview
// paints. The settings leave the dialog through chosen_, filled on OK.
class ImageDialog final : public DialogBase {
 public:
  ImageDialog(const ImageRequestRecord& request, dialogs::PreviewImage image, const DialogContext& context)
      : DialogBase(context), request_(request), image_(std::move(image)) {}
  // Run normally calls Finish itself; this covers a window that could not be created.
  ~ImageDialog() override { Finish(); }

  // Meaningful only after Run has returned true.
  SCImageSettings chosen() const { return chosen_; }
  void Finish() override;

 private:
  void Build() override;
  void Command(int id, int code) override;
  void Accept() override { chosen_ = Current(); }
  INT_PTR Other(UINT message, WPARAM wParam, LPARAM lParam) override;

  void Load(const SCImageSettings& s);
  SCImageSettings Current() const;
  // Text that can't be read as a number, such as an empty field, counts as low. With a range of 1
  // to 300, "" gives 1 and 999 gives 300. The cap at 0x7FFFFFFF keeps a value such as 3000000000
  // from turning negative in the cast, which would clamp it to the wrong end.
  int Number(int id, int low, int high) const {
    BOOL translated = FALSE;
    const UINT value = GetDlgItemInt(hwnd_, id, &translated, FALSE);
    return std::clamp(translated ? static_cast<int>(std::min<UINT>(value, 0x7FFFFFFF)) : low, low, high);
  }
  HWND Item(int id) const { return GetDlgItem(hwnd_, id); }
  // A number and its arrows can be used only while the radio button they belong to is checked.
  void UpdateSensitivity() {
    EnableWindow(Item(kKeyInterval), Checked(Item(kKeyEvery)));
    EnableWindow(Item(kKeySpin), Checked(Item(kKeyEvery)));
    EnableWindow(Item(kRateKbit), Checked(Item(kRateLimit)));
    EnableWindow(Item(kRateSpin), Checked(Item(kRateLimit)));
  }
  void RequestPreview() {
    UpdateSensitivity();
    const int q = static_cast<int>(SendMessageW(Item(kQuality), TBM_GETPOS, 0, 0));
    SetText(Item(kQualityName), choices::kQualityNames[std::clamp(q, 0, choices::kQualityCount - 1)]);
    // There is no worker when the request came without a usable picture or without a preview
    // function; the controls work the same without it.
    if (worker_ != nullptr) worker_->Request(Current());
  }
  // While the data rate is automatic, the limit offered is the one for the frame's size at
  // the rate chosen, so that choosing "Restrict to" starts from a sensible number.
  void SuggestLimit() {
    // Once "Restrict to" is chosen the number is the user's and is not replaced.
    if (!Checked(Item(kRateAuto))) return;
    const SInt32 kbit = SuggestedLimitKbit(request_.width, request_.height, SelectedRate());
    // Writing the field raises EN_CHANGE and with it another preview request, so an unchanged
    // number is left alone.
    if (Number(kRateKbit, choices::kLimitKbitMin, choices::kLimitKbitMax) != kbit) {
      SetDlgItemInt(hwnd_, kRateKbit, static_cast<UINT>(kbit), FALSE);
    }
  }
  // The combo box is filled from rates_ in order, so its index is also the index here. An empty
  // list gives 0.
  Fixed SelectedRate() const {
    const int i = Selected(Item(kFrameRate));
    return i < static_cast<int>(rates_.size()) ? rates_[static_cast<std::size_t>(i)].rate : 0;
  }
  void Deliver(std::unique_ptr<PreviewDelivery> delivery);
  void DrawPreview(const DRAWITEMSTRUCT& item);

  ImageRequestRecord request_;
  dialogs::PreviewImage image_;
  std::vector<choices::FrameRateOption> rates_;
  std::unique_ptr<dialogs::PreviewWorker> worker_;
  SCImageSettings chosen_{};
  // The preview as shown: a top-down 32-bit DIB section of the preview's size.
  HDC previewDC_ = nullptr;
  HBITMAP previewBitmap_ = nullptr;
  // The bitmap the DC was created with; it has to be selected back before previewBitmap_ is
  // deleted.
  HGDIOBJ previewPrevious_ = nullptr;
  // Points into memory owned by previewBitmap_, so it is not freed separately and is invalid once
  // the bitmap is deleted.
  void* previewBits_ = nullptr;
};

// Places the left column row by row in dialog units, with y as the running top, then the preview
// in pixels beside it. After that the order counts: Load needs the controls, the worker needs the
// picture, and the closing RequestPreview asks for the first preview, because notifications raised
// during Build are ignored.
void ImageDialog::Build() {
  const bool allowZeroKeyFrames = (request_.flags & protocol::kAllowZeroKeyFrameRate) != 0;
  int y = 7;
  const int label = 7, labelWidth = 50, field = 60;

  Label("Com&pressor:", label, y, labelWidth);
  std::vector<std::string> compressors;
  for (CodecType type : request_.compressors) {
    // A zero entry ends the list. Codec types other than H.264 are not shown, and Current returns
    // H.264 whatever is selected.
    if (type == 0) break;
    if (type == kH264CodecType) compressors.emplace_back("H.264");
  }
  Select(Combo(compressors, field, y, 100, kCompressor), 0);
  y += 18;

  Label("&Frame rate:", label, y, labelWidth);
  rates_ =
      choices::FrameRateOptions(request_.settings.frameRate, (request_.flags & protocol::kAllowZeroFrameRate) != 0);
  std::vector<std::string> rateLabels;
  for (const auto& option : rates_) rateLabels.push_back(option.label);
  Combo(rateLabels, field, y, 60, kFrameRate);
  Label("frames per second", field + 64, y, 80);
  y += 18;

  Label("Key frames:", label, y, labelWidth);
  // The three choices are one group (arrow keys move among them); the number follows them.
  Add(WC_BUTTONW, "&Automatic", BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, field, y + 2, 48, 10, kKeyAuto);
  Add(WC_BUTTONW, "&Every", BS_AUTORADIOBUTTON, field + 50, y + 2, 34, 10, kKeyEvery);
  Add(WC_BUTTONW, "A&ll", BS_AUTORADIOBUTTON, field + 166, y + 2, 26, 10, kKeyAll);
  // The button is only hidden, so the id range of the three radio buttons stays intact. Load then
  // picks "Every" in place of automatic.
  if (!allowZeroKeyFrames) ShowWindow(Item(kKeyAuto), SW_HIDE);
  Add(WC_EDITW, "", ES_NUMBER | ES_AUTOHSCROLL | WS_TABSTOP | WS_GROUP, field + 86, y, 40, 14, kKeyInterval,
      WS_EX_CLIENTEDGE);
  // The arrows write into the edit field, so a click raises EN_CHANGE and takes the same path as
  // typing. The size is zero because UDS_ALIGNRIGHT fits the control to its buddy. UDS_NOTHOUSANDS
  // matters to Number, which couldn't read the whole value past a separator.
  HWND keySpin =
      Add(UPDOWN_CLASSW, "", UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_ARROWKEYS | UDS_NOTHOUSANDS, 0, 0, 0, 0, kKeySpin);
  SendMessageW(keySpin, UDM_SETBUDDY, reinterpret_cast<WPARAM>(Item(kKeyInterval)), 0);
  SendMessageW(keySpin, UDM_SETRANGE32, choices::kKeyFrameIntervalMin, choices::kKeyFrameIntervalMax);
  Label("frames", field + 130, y, 34);
  y += 18;

  Label("Data rate:", label, y, labelWidth);
  Add(WC_BUTTONW, "A&utomatic", BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, field, y + 2, 48, 10, kRateAuto);
  Add(WC_BUTTONW, "Restrict &to", BS_AUTORADIOBUTTON, field + 50, y + 2, 52, 10, kRateLimit);
  Add(WC_EDITW, "", ES_NUMBER | ES_AUTOHSCROLL | WS_TABSTOP | WS_GROUP, field + 104, y, 44, 14, kRateKbit,
      WS_EX_CLIENTEDGE);
  HWND rateSpin =
      Add(UPDOWN_CLASSW, "", UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_ARROWKEYS | UDS_NOTHOUSANDS, 0, 0, 0, 0, kRateSpin);
  SendMessageW(rateSpin, UDM_SETBUDDY, reinterpret_cast<WPARAM>(Item(kRateKbit)), 0);
  SendMessageW(rateSpin, UDM_SETRANGE32, choices::kLimitKbitMin, choices::kLimitKbitMax);
  // A single entry from second 0 gives the same step however long the arrow is held down.
  UDACCEL step{0, choices::kLimitKbitStep};
  SendMessageW(rateSpin, UDM_SETACCEL, 1, reinterpret_cast<LPARAM>(&step));
  Label("kbit/s", field + 152, y, 30);
  y += 18;

  Label("&Quality:", label, y, labelWidth);
  HWND quality =
      Add(TRACKBAR_CLASSW, "", TBS_HORZ | TBS_AUTOTICKS | WS_TABSTOP | WS_GROUP, field, y, 120, 16, kQuality);
  // Slider positions are indexes into kQualityNames and kQualities, hence the top value of one
  // less than the count.
  SendMessageW(quality, TBM_SETRANGE, TRUE, MAKELPARAM(0, choices::kQualityCount - 1));
  SendMessageW(quality, TBM_SETPAGESIZE, 0, 1);
  SendMessageW(quality, TBM_SETLINESIZE, 0, 1);
  Add(WC_STATICW, "", SS_LEFT | SS_NOPREFIX, field + 124, y + 4, 40, 8, kQualityName);
  y += 20;

  Label("Encoding:", label, y, labelWidth);
  Add(WC_BUTTONW, "&Single pass", BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, field, y + 2, 54, 10, kSinglePass);
  Add(WC_BUTTONW, "&Multi-pass (best quality)", BS_AUTORADIOBUTTON, field + 56, y + 2, 100, 10, kMultiPass);
  y += 16;
  Add(WC_BUTTONW, "Frame &reordering", BS_AUTOCHECKBOX | WS_TABSTOP | WS_GROUP, field, y, 90, 10, kReordering);
  y += 10;
  // The widest row ends at field + 192, where "All" stops, so 196 clears it. The rows add up to y
  // = 125 here.
  const int leftRight = X(field + 196);
  const int leftBottom = Y(y);

  // The preview: the middle of the picture pixel for pixel, as a player shows it.
  const int groupLeft = leftRight + X(7), groupTop = Y(7) - Y(3);
  // The picture's size is in pixels and only the margins are in dialog units, so a larger font
  // moves the frame but never scales the preview.
  const int groupWidth = choices::kPreviewWidth + 2 * X(7);
  const int groupHeight = choices::kPreviewHeight + Y(11) + Y(7);
  AddPixels(WC_BUTTONW, "Preview, actual size", BS_GROUPBOX, groupLeft, groupTop, groupWidth, groupHeight, -1);
  AddPixels(WC_STATICW, "", SS_OWNERDRAW, groupLeft + X(7), groupTop + Y(11), choices::kPreviewWidth,
            choices::kPreviewHeight, kPreview);
  const int summaryTop = groupTop + groupHeight + Y(4);
  AddPixels(WC_STATICW, "", SS_LEFT | SS_NOPREFIX, groupLeft, summaryTop, groupWidth, Y(20), kSummary);

  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = choices::kPreviewWidth;
  // With the first row at the top and 32-bit pixels, rows need no padding and each is width * 4
  // bytes long. The copy in Deliver relies on both.
  info.bmiHeader.biHeight = -choices::kPreviewHeight;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  previewDC_ = CreateCompatibleDC(nullptr);
  previewBitmap_ = CreateDIBSection(previewDC_, &info, DIB_RGB_COLORS, &previewBits_, nullptr, 0);
  if (previewDC_ != nullptr && previewBitmap_ != nullptr) {
    previewPrevious_ = SelectObject(previewDC_, previewBitmap_);
    const DWORD face = GetSysColor(COLOR_BTNFACE);
    // A COLORREF holds blue in its high byte and red in its low byte, while a DIB pixel has them
    // the other way round: 0x00302010 becomes 0x00102030. The fill is what shows before the first
    // preview and around a picture smaller than the preview.
    const std::uint32_t fill = (GetRValue(face) << 16) | (GetGValue(face) << 8) | GetBValue(face);
    std::fill_n(static_cast<std::uint32_t*>(previewBits_),
                static_cast<std::size_t>(choices::kPreviewWidth) * choices::kPreviewHeight, fill);
  }

  FinishLayout(std::max(leftRight, groupLeft + groupWidth), std::max(leftBottom, summaryTop + Y(20)));
  Load(request_.settings);
  if (image_.width > 0 && image_.height > 0 && context_.preview != nullptr) {
    // Each result reaches the dialog as a posted message that owns it.
    const HWND dialog = hwnd_;
    // The callback captures the window handle rather than this object, and the picture moves into
    // the worker, so image_ must not be used after this.
    worker_ = std::make_unique<dialogs::PreviewWorker>(
        std::move(image_), context_.preview, [dialog](const SCImageSettings& settings, dialogs::PreviewResult result) {
          auto delivery = std::make_unique<PreviewDelivery>(PreviewDelivery{settings, std::move(result)});
          // Ownership passes to the message only when posting succeeds. If it fails, the
          // unique_ptr still holds the delivery and frees it.
          if (PostMessageW(dialog, kPreviewMessage, 0, reinterpret_cast<LPARAM>(delivery.get()))) {
            (void)delivery.release();  // the dialog owns it now
          }
        });
  }
  RequestPreview();
}

void ImageDialog::Load(const SCImageSettings& s) {
  Select(Item(kFrameRate), choices::FrameRateSelection(rates_, s.frameRate));
  // An interval of zero or less is shown as 24.
  SetDlgItemInt(hwnd_, kKeyInterval, static_cast<UINT>(s.keyFrameInterval > 0 ? s.keyFrameInterval : 24), FALSE);
  int key = s.keyFrames == SCImageSettings::kKeyFramesEvery ? kKeyEvery
            : s.keyFrames == SCImageSettings::kKeyFramesAll ? kKeyAll
                                                            : kKeyAuto;
  // The automatic button is hidden when the caller doesn't allow it, so it must not be left
  // checked either.
  if (key == kKeyAuto && !(request_.flags & protocol::kAllowZeroKeyFrameRate)) key = kKeyEvery;
  CheckRadioButton(hwnd_, kKeyAuto, kKeyAll, key);
  SetDlgItemInt(hwnd_, kRateKbit,
                static_cast<UINT>(std::clamp(s.dataRateLimitKbit > 0 ? s.dataRateLimitKbit : choices::kDefaultLimitKbit,
                                             choices::kLimitKbitMin, choices::kLimitKbitMax)),
                FALSE);
  CheckRadioButton(hwnd_, kRateAuto, kRateLimit,
                   s.dataRate == SCImageSettings::kDataRateLimit ? kRateLimit : kRateAuto);
  SendMessageW(Item(kQuality), TBM_SETPOS, TRUE, choices::QualityIndex(s.quality));
  CheckRadioButton(hwnd_, kSinglePass, kMultiPass, s.multiPass ? kMultiPass : kSinglePass);
  Check(Item(kReordering), s.frameReordering != 0);
  // Comes last because it reads the rate and the automatic button set above. With an automatic
  // data rate, the suggestion replaces the limit loaded from the settings.
  SuggestLimit();
}

// Starts from the caller's settings, so a field without a control passes through unchanged. Both
// numbers are stored even when their radio button is off; keyFrames and dataRate say which choice
// applies.
SCImageSettings ImageDialog::Current() const {
  SCImageSettings s = request_.settings;
  s.codecType = kH264CodecType;
  s.frameRate = SelectedRate();
  s.keyFrames = Checked(Item(kKeyEvery)) ? SCImageSettings::kKeyFramesEvery
                : Checked(Item(kKeyAll)) ? SCImageSettings::kKeyFramesAll
                                         : SCImageSettings::kKeyFramesAutomatic;
  s.keyFrameInterval = Number(kKeyInterval, choices::kKeyFrameIntervalMin, choices::kKeyFrameIntervalMax);
  s.dataRate = Checked(Item(kRateLimit)) ? SCImageSettings::kDataRateLimit : SCImageSettings::kDataRateAutomatic;
  s.dataRateLimitKbit = Number(kRateKbit, choices::kLimitKbitMin, choices::kLimitKbitMax);
  const int q =
      std::clamp(static_cast<int>(SendMessageW(Item(kQuality), TBM_GETPOS, 0, 0)), 0, choices::kQualityCount - 1);
  s.quality = choices::kQualities[q];
  s.multiPass = Checked(Item(kMultiPass)) ? 1 : 0;
  s.frameReordering = Checked(Item(kReordering)) ? 1 : 0;
  return s;
}

void ImageDialog::Command(int id, int code) {
  switch (id) {
    case kFrameRate:
      if (code == CBN_SELCHANGE) {
        // Goes before the request, so that the preview is asked for with the new limit.
        SuggestLimit();
        RequestPreview();
      }
      break;
    case kCompressor:
      if (code == CBN_SELCHANGE) RequestPreview();
      break;
    case kKeyInterval:
    case kRateKbit:
      if (code == EN_CHANGE) RequestPreview();
      break;
    case kKeyEvery:
    case kRateLimit:
      // Choosing "every N frames" or a limit puts the cursor in its number.
      if (code == BN_CLICKED && Checked(Item(id))) {
        const int number = id == kKeyEvery ? kKeyInterval : kRateKbit;
        EnableWindow(Item(number), TRUE);
        // Unlike SetFocus, WM_NEXTDLGCTL lets the dialog manager keep the default button right and
        // select the field's text. It is posted so that the focus moves after the click has been
        // fully handled.
        PostMessageW(hwnd_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(Item(number)), TRUE);
      }
      RequestPreview();
      break;
    case kRateAuto:
      // Going back to automatic replaces a limit the user typed with the suggested one.
      SuggestLimit();
      RequestPreview();
      break;
    case kKeyAuto:
    case kKeyAll:
    case kSinglePass:
    case kMultiPass:
    case kReordering:
      if (code == BN_CLICKED) RequestPreview();
      break;
    default:
      break;
  }
}

INT_PTR ImageDialog::Other(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_HSCROLL:
      // A trackbar reports through WM_HSCROLL and not WM_COMMAND, so the loading_ check in
      // Procedure does not cover it and is repeated here.
      if (reinterpret_cast<HWND>(lParam) == Item(kQuality) && !loading_) RequestPreview();
      return TRUE;
    case kPreviewMessage:
      // Takes back the object released when the message was posted; it is freed when Deliver ends,
      // on each of its paths.
      Deliver(std::unique_ptr<PreviewDelivery>(reinterpret_cast<PreviewDelivery*>(lParam)));
      return TRUE;
    case WM_DRAWITEM:
      if (wParam == kPreview) {
        DrawPreview(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

void ImageDialog::Deliver(std::unique_ptr<PreviewDelivery> delivery) {
  const dialogs::PreviewResult& result = delivery->result;
  // A failure changes only the summary: the last picture stays, and nothing is recorded for the
  // probe.
  if (!result.ok) {
    SetText(Item(kSummary), "No preview: " + result.error);
    return;
  }
  const dialogs::PreviewImage& image = result.decoded;
  // Covers the whole preview area, fill included, and depends on the order of the bytes; the
  // multiplication wraps at 32 bits. Without a bitmap it keeps this starting value.
  std::uint32_t checksum = 2166136261u;
  if (previewBits_ != nullptr) {
    const int w = std::min(image.width, choices::kPreviewWidth);
    const int h = std::min(image.height, choices::kPreviewHeight);
    // A large picture is cropped to its middle and a small one is centred. If the preview were 320
    // wide, a picture 640 wide would give w = 320, fromX = 160, toX = 0, and one 200 wide would
    // give w = 200, fromX = 0, toX = 60.
    const int fromX = (image.width - w) / 2, fromY = (image.height - h) / 2;
    const int toX = (choices::kPreviewWidth - w) / 2, toY = (choices::kPreviewHeight - h) / 2;
    auto* out = static_cast<std::uint8_t*>(previewBits_);
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* in =
          image.pixels.data() +
          (static_cast<std::size_t>(fromY + y) * static_cast<std::size_t>(image.width) + fromX) * 4;
      std::uint8_t* row =
          out + (static_cast<std::size_t>(toY + y) * choices::kPreviewWidth + static_cast<std::size_t>(toX)) * 4;
      for (int x = 0; x < w; ++x) {
        row[x * 4] = in[x * 4];
        row[x * 4 + 1] = in[x * 4 + 1];
        row[x * 4 + 2] = in[x * 4 + 2];
        // The source's fourth byte is not copied. A fixed 0 matches the initial fill and lets the
        // checksum depend on colours alone.
        row[x * 4 + 3] = 0;
      }
    }
    const auto* bytes = static_cast<const std::uint8_t*>(previewBits_);
    for (std::size_t i = 0; i < static_cast<std::size_t>(choices::kPreviewWidth) * choices::kPreviewHeight * 4; ++i) {
      checksum = (checksum ^ bytes[i]) * 16777619u;
    }
    // Leads to WM_DRAWITEM and DrawPreview. The background isn't erased, because the blit covers
    // the whole control and erasing first would flicker.
    InvalidateRect(Item(kPreview), nullptr, FALSE);
  }
  Say(Item(kSummary),
      choices::PreviewSummary(delivery->settings, result.estimateBytesPerSecond, result.busyBytesPerSecond));
  UpdateProbe([&](DialogProbeState& p) {
    p.previews.push_back(
        {delivery->settings.quality, result.keyFrameBytes, result.estimateBytesPerSecond, result.psnr, checksum});
  });
}

void ImageDialog::DrawPreview(const DRAWITEMSTRUCT& item) {
  if (previewDC_ == nullptr || previewBitmap_ == nullptr) {
    FillRect(item.hDC, &item.rcItem, GetSysColorBrush(COLOR_BTNFACE));
    return;
  }
  // The control was created at exactly the bitmap's pixel size, so this copies one to one.
  BitBlt(item.hDC, item.rcItem.left, item.rcItem.top, item.rcItem.right - item.rcItem.left,
         item.rcItem.bottom - item.rcItem.top, previewDC_, 0, 0, SRCCOPY);
}

// The order is fixed: stop the worker, free the results still queued, then release the bitmap.
void ImageDialog::Finish() {
  worker_.reset();  // no result is posted after this
  if (hwnd_ != nullptr) {
    MSG pending{};
    // Destroying the window drops its queued messages but not the objects their lParam points to,
    // so those are freed here.
    while (PeekMessageW(&pending, hwnd_, kPreviewMessage, kPreviewMessage, PM_REMOVE)) {
      delete reinterpret_cast<PreviewDelivery*>(pending.lParam);
    }
  }
  if (previewDC_ != nullptr) {
    // GDI does not delete a bitmap that is still selected into a DC, so the first one goes back
    // in.
    if (previewPrevious_ != nullptr) SelectObject(previewDC_, previewPrevious_);
    if (previewBitmap_ != nullptr) DeleteObject(previewBitmap_);
    DeleteDC(previewDC_);
  }
  // Finish runs a second time from the destructor; with these cleared it skips the release.
  previewDC_ = nullptr;
  previewBitmap_ = nullptr;
  previewPrevious_ = nullptr;
  previewBits_ = nullptr;
}

// ---- Sound settings ----

enum SoundControl {
  // The six combo boxes must stay consecutive, from kSoundFormat to kSoundQuality, because Command
  // tests for that range.
  kSoundFormat = 200,
  kSoundChannels,
  kSoundRate,
  kSoundSize,
  kSoundBitRate,
  kSoundQuality,
  kSoundSummary,
};

class SoundDialog final : public DialogBase {
 public:
  SoundDialog(const SoundRequestRecord& request, const DialogContext& context)
      : DialogBase(context), request_(request) {}

  SoundDialogSettings chosen() const { return chosen_; }
  void Finish() override {}

 private:
  void Build() override;
  void Command(int id, int code) override {
    if (id >= kSoundFormat && id <= kSoundQuality && code == CBN_SELCHANGE) Update();
  }
  void Accept() override { chosen_ = choices::SoundSettingsFromSelection(Selection()); }
  HWND Item(int id) const { return GetDlgItem(hwnd_, id); }
  // The values are filled in by position, so this order has to follow the members of
  // SoundSelection.
  choices::SoundSelection Selection() const {
    return {Selected(Item(kSoundFormat)), Selected(Item(kSoundChannels)), Selected(Item(kSoundRate)),
            Selected(Item(kSoundSize)),   Selected(Item(kSoundBitRate)),  Selected(Item(kSoundQuality))};
  }
  void Update();

  SoundRequestRecord request_;
  SoundDialogSettings chosen_{};
  // The last summary recorded for the probe; Update compares against it.
  std::string summary_;
};

// The source lines appear only when the request names one, and push the rest down. With a file and
// a format the first row starts at 7 + 10 + 10 + 4 = 31, without a source at 7.
void SoundDialog::Build() {
  const int width = 180;
  int y = 7;
  if (request_.source[0] != '\0') {
    // Which file is converted, and what it holds.
    const choices::SoundSource source = choices::ParseSoundSource(request_.source, sizeof request_.source);
    Add(WC_STATICW, "Converting " + source.file, SS_LEFT | SS_NOPREFIX | SS_PATHELLIPSIS, 7, y, width, 8, -1);
    UpdateProbe([&](DialogProbeState& p) {
      p.texts.push_back("Converting " + source.file + (source.hasFormat ? "\n" + source.format : std::string()));
    });
    y += 10;
    if (source.hasFormat) {
      Add(WC_STATICW, source.format, SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS, 7, y, width, 8, -1);
      y += 10;
    }
    y += 4;
  }
  const struct {
    const char* label;
    std::vector<std::string> items;
    int id;
  } rows[] = {
      {"&Format:", choices::SoundFormatLabels(), kSoundFormat},
      {"C&hannels:", choices::ChannelLabels(), kSoundChannels},
      {"Sample &rate:", choices::SampleRateLabels(), kSoundRate},
      {"Sample si&ze:", choices::SampleSizeLabels(), kSoundSize},
      {"&Bit rate:", choices::BitRateLabels(), kSoundBitRate},
      {"&Quality:", choices::AacQualityLabels(), kSoundQuality},
  };
  for (const auto& row : rows) {
    Label(row.label, 7, y, 60);
    // The field starts at 70 and is 180 - 63 = 117 wide, so it ends at 187, level with the lines
    // above and below.
    Combo(row.items, 70, y, width - 63, row.id);
    y += 18;
  }
  Add(WC_STATICW, "", SS_LEFT | SS_NOPREFIX, 7, y, width, 20, kSoundSummary);
  y += 20;

  const choices::SoundSelection selection = choices::SelectionFromSoundSettings(request_.settings);
  Select(Item(kSoundFormat), selection.format);
  Select(Item(kSoundChannels), selection.channels);
  Select(Item(kSoundRate), selection.sampleRate);
  Select(Item(kSoundSize), selection.sampleSize);
  Select(Item(kSoundBitRate), selection.bitRate);
  Select(Item(kSoundQuality), selection.quality);
  FinishLayout(X(7 + width), Y(y));
  // Setting a combo's selection from code sends no CBN_SELCHANGE, so the enabled states and the
  // summary are set by this call.
  Update();
}

void SoundDialog::Update() {
  // The combo index selects the table entry directly, so the labels from SoundFormatLabels must be
  // in the order of kSoundFormats.
  const choices::SoundFormat& f = choices::kSoundFormats[Selected(Item(kSoundFormat))];
  EnableWindow(Item(kSoundSize), f.sampleSize);
  EnableWindow(Item(kSoundBitRate), f.bitRate);
  // Quality shares the bit rate's flag: a format offers both or neither.
  EnableWindow(Item(kSoundQuality), f.bitRate);
  const std::string line = choices::SoundSummary(Selection());
  SetText(Item(kSoundSummary), line);
  // Changes that leave the text the same add no second entry to the probe.
  if (line != summary_) {
    summary_ = line;
    UpdateProbe([&](DialogProbeState& p) { p.texts.push_back(line); });
  }
}

// Must come before Run, since events and texts are already recorded while the window is being
// created. The sizes and button places keep their old values until Run overwrites them.
void ResetForDialog() {
  UpdateProbe([](DialogProbeState& p) {
    p.shown = false;
    p.window = 0;
    p.eventsForwarded = 0;
    p.previews.clear();
    p.texts.clear();
  });
}

}  // namespace

EventRecord EventFromMessage(const MSG& message, DWORD shownAt) {
  EventRecord event{};
  // Milliseconds since the dialog started. Unsigned subtraction stays right when the tick count
  // wraps: 0x10 - 0xFFFFFFF0 is 0x20, or 32 ms.
  event.when = message.time - shownAt;
  // The vertical coordinate comes first in this point type, and both are cut to 16 bits.
  event.where = {static_cast<SInt16>(message.pt.y), static_cast<SInt16>(message.pt.x)};
  EventModifiers m = 0;
  // A negative GetKeyState means the key is down; the low bit, used for Caps Lock, means it is
  // switched on.
  if (GetKeyState(VK_SHIFT) < 0) m |= shiftKey;
  if (GetKeyState(VK_CAPITAL) & 1) m |= alphaLock;
  if (GetKeyState(VK_CONTROL) < 0) m |= controlKey;
  if (GetKeyState(VK_MENU) < 0) m |= optionKey;
  if (GetKeyState(VK_LBUTTON) < 0) m |= btnState;
  event.modifiers = m;
  switch (message.message) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYUP: {
      const bool down = message.message == WM_KEYDOWN || message.message == WM_SYSKEYDOWN;
      // Bit 30 of lParam is set when the key was already down before this message, which marks an
      // automatic repeat.
      const bool repeat = down && (message.lParam & (1L << 30)) != 0;
      event.what = down ? (repeat ? autoKey : keyDown) : keyUp;
      // The mask drops the high bit that marks a dead key. For a letter, Shift and Caps Lock
      // cancel out: the A key gives 'a' with neither or both, and 'A' with just one of them.
      UINT character = MapVirtualKeyW(static_cast<UINT>(message.wParam), MAPVK_VK_TO_CHAR) & 0xFFFF;
      // Letters come as capitals; they are typed as small ones unless Shift or Caps Lock says so.
      if (character >= 'A' && character <= 'Z' && ((m & shiftKey) != 0) == ((m & alphaLock) != 0)) character += 32;
      const UInt32 scan = static_cast<UInt32>((message.lParam >> 16) & 0xFF);
      // The scan code sits above the character's low byte: the A key with scan code 0x1E and 'a'
      // (0x61) gives 0x1E61.
      event.message = (scan << 8) | (character & 0xFF);
      break;
    }
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
    case WM_NCLBUTTONDOWN:
      event.what = mouseDown;
      break;
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
    case WM_MBUTTONUP:
    case WM_NCLBUTTONUP:
      event.what = mouseUp;
      break;
    case WM_PAINT:
      event.what = updateEvt;
      break;
    case WM_ACTIVATE:
      event.what = activateEvt;
      if (LOWORD(message.wParam) != WA_INACTIVE) event.modifiers |= activeFlag;
      break;
    default:
      // Whatever has no case above, such as timers and mouse moves, is passed on with its Windows
      // message number.
      event.what = osEvt;
      event.message = message.message;
      break;
  }
  return event;
}

OSErr ShowImageSettingsDialog(const ImageRequestRecord& request, dialogs::PreviewImage image,
                              const DialogContext& context, ResultRecord* result) {
  *result = ResultRecord{};
  ResetForDialog();
  ImageDialog dialog(request, std::move(image), context);
  OSErr error = noErr;
  const bool accepted = dialog.Run(L"Compression Settings", &error);
  // When the window can't be created, the caller gets the blank result along with the error.
  if (error != noErr) return error;
  result->accepted = accepted ? 1 : 0;
  // Cancelling hands back the settings that came in, together with userCanceledErr, so the result
  // holds usable settings either way.
  result->image = accepted ? dialog.chosen() : request.settings;
  return accepted ? noErr : userCanceledErr;
}

OSErr ShowSoundSettingsDialog(const SoundRequestRecord& request, const DialogContext& context, ResultRecord* result) {
  *result = ResultRecord{};
  ResetForDialog();
  SoundDialog dialog(request, context);
  OSErr error = noErr;
  const bool accepted = dialog.Run(L"Sound Settings", &error);
  if (error != noErr) return error;
  result->accepted = accepted ? 1 : 0;
  result->sound = accepted ? dialog.chosen() : request.settings;
  return accepted ? noErr : userCanceledErr;
}

}  // namespace quorvel::ui::win32

DialogProbeState DialogProbeSnapshot() {
  // The copy is made under the lock, so a caller on another thread never sees a half-made update.
  std::lock_guard lock(quorvel::ui::win32::gProbeMutex);
  return quorvel::ui::win32::gProbe;
}

void ResetDialogProbe() {
  std::lock_guard lock(quorvel::ui::win32::gProbeMutex);
  // Clears everything, including the sizes and button places that ResetForDialog leaves alone.
  quorvel::ui::win32::gProbe = DialogProbeState();
}
