// SPDX-License-Identifier: MIT
#include "video_frame_ctrl.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <locale>
#include <new>
#include <sstream>
#include <system_error>

#include <wx/dcclient.h>
#include <wx/dirdlg.h>
#include <wx/eventfilter.h>
#include <wx/filedlg.h>
#include <wx/image.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/region.h>
#include <wx/textdlg.h>
#include <wx/utils.h>

#include <boost/filesystem/operations.hpp>

// Connects window events to controller_ and paints the frame the controller hands back. Input
// handlers mostly pass the event straight on, while worker news reaches the GUI thread as a queued
// event guarded by news_queued_. on_paint rebuilds bitmap_ only when the frame, its placement, the
// visible part, the gain or the divider differs from the values remembered beside it. Those
// remembered values describe what is on the screen, so saving and showing_wanted_rendering read
// them rather than the latest request. Keys, menus and do_action end in the same methods, and the
// text tables for menus and keys are kept by hand beside them.
wxIMPLEMENT_DYNAMIC_CLASS(video_frame_ctrl, wxControl);

// clang-format off
wxBEGIN_EVENT_TABLE(video_frame_ctrl, wxControl)
    EVT_PAINT(video_frame_ctrl::on_paint)
    EVT_SIZE(video_frame_ctrl::on_size)
    EVT_ERASE_BACKGROUND(video_frame_ctrl::on_erase_background)
    EVT_MOTION(video_frame_ctrl::on_mouse_motion)
    EVT_CHAR(video_frame_ctrl::on_char)
    EVT_KEY_DOWN(video_frame_ctrl::on_key_down)
    EVT_LEFT_DOWN(video_frame_ctrl::on_left_down)
    EVT_LEFT_UP(video_frame_ctrl::on_left_up)
    EVT_RIGHT_DOWN(video_frame_ctrl::on_right_down)
    EVT_RIGHT_UP(video_frame_ctrl::on_right_up)
    EVT_MOUSEWHEEL(video_frame_ctrl::on_mouse_wheel)
    EVT_MOUSE_CAPTURE_LOST(video_frame_ctrl::on_mouse_capture_lost)
    EVT_MENU(wxID_ANY, video_frame_ctrl::on_menu)
    EVT_THREAD(wxID_ANY, video_frame_ctrl::on_pipeline_news)
wxEND_EVENT_TABLE()
    // clang-format on

    namespace {
    using clock_type = std::chrono::steady_clock;

    // `text` at `at` in white with a black outline, which reads on any
    // picture: the labels of the views that compare renderings, and the
    // whole view's caption where it lies over the picture.
    void draw_outlined(wxDC & dc, const wxString& text, const wxPoint& at) {
        // Four black copies, each one pixel off along an axis, leave a rim around the white copy
        // drawn last. This needs the transparent background mode on_paint sets; with a solid one
        // each copy would paint its box over the one before. The text colour is left white.
        dc.SetTextForeground(*wxBLACK);
        for (const wxPoint offset : {wxPoint(-1, 0), wxPoint(1, 0), wxPoint(0, -1), wxPoint(0, 1)})
            dc.DrawText(text, at + offset);
        dc.SetTextForeground(*wxWHITE);
        dc.DrawText(text, at);
    }

    // Draws `text` with its top-left corner at `at`: white where it lies
    // over `picture`, black elsewhere (over the margins), so that it can be
    // read on either.
    void draw_readable(wxDC & dc, const wxString& text, const wxPoint& at, const wxRect& picture) {
        // Splits the text's box into the part over the picture and the rest, and draws the whole
        // text once in each, clipped. With the picture ending at column 99 and text from 80 to
        // 120, columns 80 to 99 come out outlined and the rest black, even in the middle of a
        // letter. Each clipper has its own block, so that the first clip is gone before the second
        // is set.
        const wxRect box(at, dc.GetTextExtent(text));
        const wxRect over = box.Intersect(picture);
        wxRegion margin(box);
        if (!over.IsEmpty()) margin.Subtract(over);
        if (!margin.IsEmpty()) {
            wxDCClipper clip(dc, margin);
            dc.SetTextForeground(*wxBLACK);
            dc.DrawText(text, at);
        }
        if (!over.IsEmpty()) {
            // Outlined, so that it reads on bright pictures too.
            wxDCClipper clip(dc, over);
            draw_outlined(dc, text, at);
        }
    }

    // `caption` centred at the bottom edge of the client area.
    void draw_caption(wxDC & dc, const wxSize& client, const wxString& caption,
                      const wxRect& picture) {
        // A caption wider than the view starts left of it and loses as much at either end: 140
        // pixels of text in a view of 100 start at 50 - 70 = -20.
        const wxSize extent = dc.GetTextExtent(caption);
        draw_readable(dc, caption, wxPoint(client.x / 2 - extent.x / 2, client.y - extent.y),
                      picture);
    }

    // The split view's labels at the bottom edge, each beside the divider
    // on its side, and the divider itself over `picture`: a line of
    // alternating black and white runs, seen on any picture.
    void draw_divider(wxDC & dc, const wxSize& client, int divider, const wxRect& picture,
                      const wxString& left_label, const wxString& right_label) {
        // The gap keeps the labels clear of the line. With the divider at 300 and a left label 60
        // wide, that label starts at 236 and ends at 295, and the right one starts at 305, since
        // column 300 is the line's own.
        constexpr int gap = 4;
        const wxSize left = dc.GetTextExtent(left_label);
        const wxSize right = dc.GetTextExtent(right_label);
        draw_outlined(dc, left_label, wxPoint(divider - gap - left.x, client.y - 1 - left.y));
        draw_outlined(dc, right_label, wxPoint(divider + 1 + gap, client.y - 1 - right.y));
        // Only the line is left out when the divider lies beside the picture; the labels are
        // already drawn by then. GetRight() is the last column inside, so a divider there still
        // counts as over the picture.
        if (divider < picture.x || divider > picture.GetRight()) return;
        const wxPen pen = dc.GetPen();
        constexpr int run = 4;
        // Successive values of y differ by one run, so y / run grows by one and the colours
        // alternate wherever the picture starts: from y = 2 the runs are black at 2, white at 6,
        // black at 10. DrawLine leaves out its end point, hence the + 1 that lets the last run
        // reach the bottom row.
        for (int y = picture.y; y <= picture.GetBottom(); y += run) {
            dc.SetPen((y / run) % 2 ? *wxWHITE_PEN : *wxBLACK_PEN);
            dc.DrawLine(divider, y, divider, std::min(y + run, picture.GetBottom() + 1));
        }
        dc.SetPen(pen);
    }

    // White left of and above the picture where it is centred, then the
    // strips right of and below it: white, each outlined in black, so a
    // black line runs along the picture's right and bottom edges.
    void fill_margins(wxDC & dc, const wxRect& picture) {
        // Relies on the black pen and white brush on_paint has set. The first two rectangles are
        // drawn without a pen, so no line appears at the picture's left and top edges. The size of
        // 10000 puts the far edges of the strips outside any smaller view. For an empty rectangle
        // at the origin GetRight() is -1, so the strips start at 0 and cover the whole client
        // area.
        const wxPen line = dc.GetPen();
        dc.SetPen(*wxTRANSPARENT_PEN);
        if (picture.x > 0) dc.DrawRectangle(0, 0, picture.x, 10000);
        if (picture.y > 0) dc.DrawRectangle(0, 0, 10000, picture.y);
        dc.SetPen(line);
        dc.DrawRectangle(picture.GetRight() + 1, picture.y, 10000, 10000);
        dc.DrawRectangle(picture.x, picture.GetBottom() + 1, 10000, 10000);
    }

    // While `box` is up, Return and Escape press its OK and Cancel wherever
    // its focus is, as in any other box, before any other filter (the
    // application's key filter among them) sees them.
    class box_keys : public wxEventFilter {
    public:
        // The filter added last is asked first, which puts this one before the application's.
        // Declare the object after its dialog: it is then destroyed first, and box_ never refers
        // to a dialog that is gone.
        explicit box_keys(wxDialog& box) : box_(box) { wxEvtHandler::AddFilter(this); }
        ~box_keys() override { wxEvtHandler::RemoveFilter(this); }
        // A copy would never have been added as a filter, yet its destructor would try to remove
        // it.
        box_keys(const box_keys&) = delete;
        box_keys& operator=(const box_keys&) = delete;

        // Called for every event the application processes, not only the dialog's, so whatever is
        // not a key press in this box must come out as Event_Skip and go its usual way.
        int FilterEvent(wxEvent& event) override {
            if (event.GetEventType() != wxEVT_KEY_DOWN) return Event_Skip;
            auto* window = wxDynamicCast(event.GetEventObject(), wxWindow);
            // Compares top-level windows, so a key pressed in any child of the box counts, while
            // one pressed in another window, such as a message box on top, is left to that window.
            if (!window || wxGetTopLevelParent(window) != &box_) return Event_Skip;
            int button = wxID_NONE;
            switch (static_cast<wxKeyEvent&>(event).GetKeyCode()) {
                // The cast is sound because the event type was checked above: key-down events are
                // wxKeyEvent objects.
                case WXK_RETURN:
                case WXK_NUMPAD_ENTER: button = wxID_OK; break;
                case WXK_ESCAPE: button = wxID_CANCEL; break;
                default: return Event_Skip;
            }
            // Sends the dialog the event a click on its button would send, so the usual handling
            // of OK or Cancel runs and ends ShowModal() with that answer. Event_Processed then
            // keeps the key itself from reaching the focused control or another filter.
            wxCommandEvent press(wxEVT_BUTTON, button);
            press.SetEventObject(&box_);
            box_.ProcessWindowEvent(press);
            return Event_Processed;
        }

    private:
        wxDialog& box_;
    };

    // ": REASON", the system's words for `error` (an errno value), to end
    // a "Could not" line; nothing for 0, and for a name with nothing there
    // (ENOENT), which "Could not open: NAME" has always said by itself.
    wxString system_reason(int error) {
        // The system's messages are in the encoding of the current locale, so they are converted
        // with wxConvCurrent and not as UTF-8.
        if (error == 0 || error == ENOENT) return wxString();
        return ": " + wxString(std::generic_category().message(error).c_str(), *wxConvCurrent);
    }

    // The box "Could not ACTION: NAME", with the system's reason for it.
    void say_could_not(const char* action, const std::string& name, int error = 0) {
        // The box is modal, so this returns only once it is dismissed. Callers who know no errno
        // value leave `error` at 0, which adds nothing to the line.
        wxMessageBox(
            wxString::Format("Could not %s: %s", action, display_name(name)) + system_reason(error),
            "Message", wxOK | wxCENTRE, nullptr, -1, -1);
    }

}  // namespace

std::optional<go_to_place> parse_go_to(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return std::nullopt;
    // A character other than a blank was found above, so the search from the end finds one too and
    // the length is at least 1.
    std::string trimmed = text.substr(begin, text.find_last_not_of(" \t") + 1 - begin);
    const bool all_digits = trimmed.find_first_not_of("0123456789") == std::string::npos;
    if (all_digits) {
        // At most 15 digits fit easily in 64 bits, so std::stoll cannot throw for being out of
        // range.
        if (trimmed.size() > 15) return std::nullopt;  // past any video's pictures
        return go_to_place{false, std::stoll(trimmed), 0.0};
    }
    // Comes after the test for digits alone, which is what makes "90s" a time and "90" a picture.
    // One `s` is taken off: "s" alone becomes empty and "90ss" keeps a letter, and both are
    // refused below.
    if (trimmed.back() == 's') trimmed.pop_back();
    double minutes = 0.0;
    const auto colon = trimmed.find(':');
    if (colon != std::string::npos) {
        // The minutes must be there and be digits only, so ":30" and "-1:30" are refused. A second
        // colon stays in the remainder, where the character check turns it down.
        const std::string whole = trimmed.substr(0, colon);
        if (whole.empty() || whole.find_first_not_of("0123456789") != std::string::npos ||
            whole.size() > 9)
            return std::nullopt;
        minutes = std::stod(whole);
        trimmed.erase(0, colon + 1);
    }
    // Digits with at most one dot: no sign, exponent or other separator.
    if (trimmed.empty() || trimmed.find_first_not_of("0123456789.") != std::string::npos ||
        std::count(trimmed.begin(), trimmed.end(), '.') > 1 || trimmed == "." ||
        trimmed.size() > 20)
        return std::nullopt;
    // The classic locale makes the dot the decimal point whatever the user's locale says. The
    // minutes need no such care, being digits only.
    std::istringstream in(trimmed);
    in.imbue(std::locale::classic());
    double seconds = 0.0;
    in >> seconds;
    // Seconds are held below 60 only after minutes: "1:75" is refused, while "75.5" by itself is a
    // valid time.
    if (!in || (colon != std::string::npos && seconds >= 60.0)) return std::nullopt;
    return go_to_place{true, 0, minutes * 60.0 + seconds};
}

// FromUTF8 gives an empty string for bytes that are not valid UTF-8, so an empty result from
// non-empty bytes means the conversion failed. Each byte is then shown as one character, 0xE9 as é
// for instance, so that a badly encoded name still appears in a message. The result is for
// display; it need not lead back to the file.
wxString display_name(const std::string& bytes) {
    const wxString utf8 = wxString::FromUTF8(bytes.data(), bytes.size());
    if (!utf8.empty() || bytes.empty()) {
        return utf8;
    }
    return wxString::From8BitData(bytes.data(), bytes.size());
}

// The workers' news comes to the GUI thread as an event, one at a time; the
// pipeline stops calling this before it goes, and it goes with the
// controller, before the control.
video_frame_ctrl::video_frame_ctrl()
    : controller_(*this, [this] {
          // exchange returns the former value, so of many calls before the event is handled just
          // the first queues one. wxQueueEvent may be called from any thread and takes ownership
          // of the event, which is why it is not deleted here.
          if (!news_queued_.exchange(true, std::memory_order_acq_rel))
              wxQueueEvent(this, new wxThreadEvent(wxEVT_THREAD, wxID_ANY));
      }) {}

video_frame_ctrl::~video_frame_ctrl() = default;

// Asks where the pointer is now rather than remembering the last mouse event, so the answer is
// right even if the window moved under a resting pointer.
std::optional<wxPoint> video_frame_ctrl::pointer() const {
    const wxPoint at = ScreenToClient(wxGetMousePosition());
    if (!wxRect(GetClientSize()).Contains(at)) return std::nullopt;
    return at;
}

// Refresh only marks the view for painting, so several calls in a row can end in one paint, and
// state_shown_ runs before that paint. The `false` asks for no background erasing, as on_paint
// covers the margins itself.
void video_frame_ctrl::redraw() {
    Refresh(false);
    if (state_shown_) state_shown_();
}

// Unlike redraw, paints before it returns: Update() runs the pending paint at once, so
// state_shown_ sees the values that paint has recorded.
void video_frame_ctrl::draw_now() {
    Refresh(false);
    Update();
    if (state_shown_) state_shown_();
}

void video_frame_ctrl::setting_changed() {
    if (setting_shown_) setting_shown_();
}

void video_frame_ctrl::picture_size_changed(int width, int height) {
    SetMinSize(wxSize(width, height));
}

void video_frame_ctrl::could_not_open(const std::string& name, int error) {
    say_could_not("open", name, error);
}

bool video_frame_ctrl::settled() const {
    return controller_.steps_done() && showing_wanted_rendering();
}

// Compares the frame the controller could hand over now with the one the last paint used, by the
// identity of the pictures and not their content. With no picture it holds only while nothing has
// been painted from one. The gain counts in the difference view alone, because on_paint records 0
// for it in the other modes. A bitmap that could not be made never counts as shown.
bool video_frame_ctrl::showing_wanted_rendering() const {
    if (!controller_.picture_shown()) return !bitmap_source_;
    const std::optional<view_frame> wanted = controller_.ready_frame();
    return wanted && bitmap_.IsOk() && wanted->first == bitmap_sources_.first &&
           wanted->second == bitmap_sources_.second && wanted->mode == bitmap_sources_.mode &&
           (wanted->mode != compare_mode::difference ||
            bitmap_gain_ == controller_.difference_gain());
}

// Also allowed while a picture is still loading, before there is one to show. The text is first
// parsed and then, if it is a time, turned into an index, and either step may fail.
void video_frame_ctrl::ask_go_to() {
    if (!controller_.picture_shown() && !controller_.loading()) return;
    wxTextEntryDialog dialog(this,
                             "Picture number, or time (seconds, or minutes:seconds):", "Go to");
    const box_keys keys(dialog);
    if (dialog.ShowModal() != wxID_OK) return;
    const std::string text(dialog.GetValue().utf8_str());
    const std::optional<go_to_place> place = parse_go_to(text);
    std::optional<std::int64_t> index;
    // Left empty in two cases: the text did not parse, or it is a time and index_at_time has no
    // answer. Whether `place` is set tells them apart for the message below.
    if (place) index = place->is_time ? controller_.index_at_time(place->seconds) : place->index;
    if (!index) {
        wxMessageBox(place ? wxString("This video declares no frame rate: give a picture number")
                           : wxString::Format("Not a picture number or a time: %s",
                                              wxString::FromUTF8(text.c_str())),
                     "Message", wxOK | wxCENTRE, nullptr, -1, -1);
        return;
    }
    controller_.go_to(*index);
}

void video_frame_ctrl::on_pipeline_news(wxThreadEvent&) {
    // Cleared before the news is taken, so that news coming while it is
    // taken queues an event again.
    news_queued_.store(false, std::memory_order_release);
    controller_.pipeline_news();
    // The news may change the status alone (the picture count, a rendering
    // still pending).
    if (state_shown_) state_shown_();
}

// Paints from the bottom up: the bitmap, the margins around it, the captions or divider, then the
// panels. Later steps cover earlier ones and change the brush and text colour, so the order
// matters.
void video_frame_ctrl::on_paint(wxPaintEvent&) {
    wxPaintDC dc(this);
    // GTK's paint DC does not start with these; the drawing below relies on them.
    dc.SetPen(wxPen(*wxBLACK, 1, wxPENSTYLE_SOLID));
    dc.SetBrush(wxBrush(*wxWHITE, wxBRUSHSTYLE_SOLID));
    dc.SetTextBackground(*wxWHITE);
    dc.SetBackgroundMode(wxTRANSPARENT);
    const wxSize client = GetClientSize();

    const view_frame* handed = controller_.frame();
    if (!handed) {
        // A solid text background puts the caption on white. The empty rectangle given as its
        // picture makes draw_readable treat all of it as margin, so it is plain black.
        dc.SetBackgroundMode(wxSOLID);
        const wxRect none(0, 0, static_cast<int>(controller_.frame_width()),
                          static_cast<int>(controller_.frame_height()));
        fill_margins(dc, none);
        draw_caption(dc, client, "Open a video file", wxRect());
        return;
    }
    // The bitmap is made once for each frame handed, placement and part in
    // view; while a new rendering is being made the frame handed before
    // stays, with its own caption.
    const view_frame& sources = *handed;
    const picture& source = *sources.first;
    const view_placement placed = controller_.place(source.width, source.height);
    const wxRect shown = placed.picture.Intersect(wxRect(client));
    // Divider and gain are set to 0 in the modes that do not use them. Otherwise a change to
    // either would make the comparison below fail in the whole view and rebuild an identical
    // bitmap.
    const int divider = sources.mode == compare_mode::split ? controller_.divider() : 0;
    const int gain = sources.mode == compare_mode::difference ? controller_.difference_gain() : 0;
    const auto start = clock_type::now();
    bool made = false;
    // Pictures are compared by pointer, which is cheap. bitmap_sources_ holds on to the pictures
    // it names, so a new one cannot turn up at the address of an old one and be taken for it. A
    // bitmap that is not Ok always leads to another attempt.
    if (sources.first != bitmap_sources_.first || sources.second != bitmap_sources_.second ||
        sources.mode != bitmap_sources_.mode || gain != bitmap_gain_ ||
        divider != bitmap_divider_ || !bitmap_.IsOk() || placed.picture != bitmap_picture_ ||
        shown != bitmap_shown_) {
        // The part borrows plain pointers; the frame in `sources` keeps the pictures alive through
        // the call.
        view_part part;
        part.mode = sources.mode;
        part.first = sources.first.get();
        part.second = sources.second.get();
        part.gain = gain;
        part.divider = divider;
        part.placed = placed.picture;
        part.magnification = placed.magnification;
        part.shown = shown;
        const wxImage image = paint_view_part(part);
        // Without memory for the image nothing is drawn.
        bitmap_ = image.IsOk() ? wxBitmap(image, -1) : wxBitmap();
        bitmap_source_ = sources.second ? sources.second : sources.first;
        // Recorded even when the image could not be made. The next paint still tries again, since
        // bitmap_ is not Ok then.
        bitmap_sources_ = sources;
        bitmap_gain_ = gain;
        bitmap_divider_ = divider;
        bitmap_picture_ = placed.picture;
        bitmap_shown_ = shown;
        made = true;
    }
    // The bitmap holds only the visible part, so it goes at that part's corner and not the
    // picture's. A picture placed at x = -200 has its visible part, and so its bitmap, at x = 0.
    if (bitmap_.IsOk()) dc.DrawBitmap(bitmap_, bitmap_shown_.GetTopLeft(), true);
    // Takes the full placement and not the visible part, so the strips and their black lines start
    // at the picture's true edges, which may lie outside the view.
    fill_margins(dc, bitmap_picture_);
    switch (bitmap_sources_.mode) {
        case compare_mode::whole:
            draw_caption(dc, client, bitmap_sources_.caption, bitmap_shown_);
            break;
        case compare_mode::split:
            draw_divider(dc, client, bitmap_divider_, bitmap_shown_,
                         wxString::FromUTF8(bitmap_sources_.first_label.c_str()),
                         wxString::FromUTF8(bitmap_sources_.second_label.c_str()));
            break;
        case compare_mode::difference: {
            const wxSize extent = dc.GetTextExtent(bitmap_sources_.caption);
            draw_outlined(dc, bitmap_sources_.caption,
                          wxPoint(client.x / 2 - extent.x / 2, client.y - 1 - extent.y));
            break;
        }
    }
    // Drawn last, over picture and captions, with the list of keys on top of the other two. They
    // leave the brush changed, so nothing that relies on the one set at the start may follow them.
    if (controller_.info_line_shown()) draw_info_line(dc);
    if (controller_.plot_shown()) draw_plot(dc);
    if (controller_.key_overlay_shown()) draw_key_overlay(dc);
    // Reported only when the bitmap was rebuilt, so quick repaints from the kept bitmap do not
    // enter the timings. The time runs to here and so includes the margins, captions and panels.
    if (made)
        controller_.painted(
            std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
}

void video_frame_ctrl::on_size(wxSizeEvent&) {
    Layout();
}

// Left empty on purpose: handling the event without Skip() stops the default erasing, which would
// flash before on_paint covers the view.
void video_frame_ctrl::on_erase_background(wxEraseEvent&) {}

// Character events carry the character typed, so `+`, `]` and `?` work wherever the keyboard
// layout puts them. They follow only when on_key_down has skipped the key press. Each key handled
// returns without Skip(); the rest go on from the last line.
void video_frame_ctrl::on_char(wxKeyEvent& event) {
    // Zooming keys zoom about the middle of the part of the picture shown.
    switch (event.GetKeyCode()) {
        case '+':
        case WXK_NUMPAD_ADD: controller_.zoom_by_step(true); return;
        case '-':
        case WXK_NUMPAD_SUBTRACT: controller_.zoom_by_step(false); return;
        case '0': controller_.fit(); return;
        case '1': controller_.actual_size(); return;
        // Letters in either case: Caps Lock or a Shift still held from `+`
        // changes nothing.
        case 's':
        case 'S': toggle_mode(compare_mode::split); return;
        case 'd':
        case 'D': toggle_mode(compare_mode::difference); return;
        case ']': change_difference_gain(true); return;
        case '[': change_difference_gain(false); return;
        case 'i':
        case 'I': toggle_info_line(); return;
        case 't':
        case 'T': toggle_pacing(); return;
        case 'c':
        case 'C': toggle_colour(); return;
        case 'r':
        case 'R': controller_.step_radius(); return;
        case 'a':
        case 'A': controller_.step_noise_source(); return;
        default: break;
    }
    // Alt+X is Exit's accelerator: b and x are theirs only without Alt or Ctrl.
    if (!(event.GetModifiers() & (wxMOD_ALT | wxMOD_CONTROL))) {
        switch (event.GetKeyCode()) {
            case 'b':
            case 'B': controller_.toggle_setting_b(); return;
            case 'x':
            case 'X': controller_.swap_settings(); return;
            case 'p':
            case 'P': controller_.toggle_plot(); return;
            default: break;
        }
    }
    if (event.GetKeyCode() == '?') {
        controller_.toggle_key_overlay();
        return;
    }
    event.Skip();
}

// Taking the focus makes the view's keys work after a click. The mouse is captured only if the
// controller takes up the press, and capture keeps motion and the release coming here when the
// pointer leaves the view.
void video_frame_ctrl::on_left_down(wxMouseEvent& event) {
    SetFocus();
    if (controller_.left_pressed(event.GetPosition()) && !HasCapture()) CaptureMouse();
}

void video_frame_ctrl::on_mouse_motion(wxMouseEvent& event) {
    controller_.pointer_moved(event.GetPosition());
    if (state_shown_) state_shown_();  // the pixel under the pointer
}

// Tested first because releasing a mouse that is not captured is an error in wxWidgets, and a
// release can arrive without a press that captured it.
void video_frame_ctrl::on_left_up(wxMouseEvent&) {
    controller_.left_released();
    if (HasCapture()) ReleaseMouse();
}

// The capture is already gone when this event comes, so ReleaseMouse must not be called; only the
// controller has to be told. wxWidgets requires a window that captures the mouse to handle this
// event.
void video_frame_ctrl::on_mouse_capture_lost(wxMouseCaptureLostEvent&) {
    controller_.capture_lost();
}

// Captures at every press, unlike the left button: whether the press was meant for the menu is
// known only when right_released answers.
void video_frame_ctrl::on_right_down(wxMouseEvent& event) {
    SetFocus();
    controller_.right_pressed(event.GetPosition());
    if (!HasCapture()) CaptureMouse();
}

// The capture is given up before the menu opens, because the menu needs the mouse for itself while
// it is up.
void video_frame_ctrl::on_right_up(wxMouseEvent& event) {
    const bool menu_asked = controller_.right_released();
    if (HasCapture()) ReleaseMouse();
    if (menu_asked) show_context_menu(event.GetPosition());
}

// Rotation is passed along with its delta because the two only mean something together: a finely
// graded wheel sends less than one delta, that is less than one notch, for each event.
void video_frame_ctrl::on_mouse_wheel(wxMouseEvent& event) {
    if (event.GetWheelAxis() != wxMOUSE_WHEEL_VERTICAL) return;
    controller_.wheel_turned(event.GetWheelRotation(), event.GetWheelDelta(), event.GetPosition());
}

// Key-down events give letters in upper case whether or not Shift is held, so 'G' here is the
// plain g key. Modifiers are compared for equality: Shift+G and Ctrl+Shift+S match neither block
// and are skipped. That skip is also what lets the key arrive in on_char as a character.
void video_frame_ctrl::on_key_down(wxKeyEvent& event) {
    // The view's own keys, while it has the focus; others go on to the
    // window (the application's key filter has seen them first).
    if (event.GetModifiers() == wxMOD_NONE) {
        switch (event.GetKeyCode()) {
            case WXK_LEFT: step_back(); return;
            case WXK_RIGHT: advance_frame(); return;
            case WXK_HOME: go_to_first(); return;
            case 'G': ask_go_to(); return;
            default: break;
        }
    }
    if (event.GetModifiers() == wxMOD_CONTROL && event.GetKeyCode() == 'S') {
        ask_save_shown();
        return;
    }
    event.Skip();
}

// Dropping the bitmap forces on_paint to make it again, through its IsOk test. Update() runs that
// paint before returning, so the milliseconds measured cover one full paint and no waiting in the
// event loop.
double video_frame_ctrl::repaint_from_scratch() {
    bitmap_ = wxBitmap();
    Refresh(false);
    const auto start = clock_type::now();
    Update();
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// Draws a white box at the top left just large enough for the text: 100 pixels of text give a box
// 106 wide, with 3 of padding on either side. The pen is put back afterwards; the brush stays
// white.
void video_frame_ctrl::draw_info_line(wxDC& dc) {
    wxString line = info_line();
    if (line.empty()) return;
    constexpr int padding = 3;
    // A narrow view says the noise model shorter before it cuts the line.
    if (dc.GetTextExtent(line).x > GetClientSize().x - 2 * padding)
        line = wxString::FromUTF8(controller_.info_line(true).c_str());
    // The width limit is kept at 1 or more, since a very narrow view would make it zero or
    // negative.
    const wxString fitting = wxControl::Ellipsize(line, dc, wxELLIPSIZE_END,
                                                  std::max(1, GetClientSize().x - 2 * padding));
    const wxSize extent = dc.GetTextExtent(fitting);
    const wxPen pen = dc.GetPen();
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(*wxWHITE_BRUSH);
    dc.DrawRectangle(0, 0, extent.x + 2 * padding, extent.y + 2 * padding);
    dc.SetPen(pen);
    dc.SetTextForeground(*wxBLACK);
    dc.DrawText(fitting, padding, padding);
}

// Builds the picture at its own resolution from the sources of the last paint and not from the
// bitmap, which is scaled and holds only the visible part. A rendering still being made is
// therefore not what gets saved. Copies whole pictures, so it can throw std::bad_alloc, which
// save_shown catches.
std::optional<picture> video_frame_ctrl::shown_at_full_size() const {
    const view_frame& shown = bitmap_sources_;
    if (!controller_.picture_shown() || !shown.first) return std::nullopt;
    switch (shown.mode) {
        case compare_mode::whole: return *shown.first;
        case compare_mode::difference:
            return difference_picture(*shown.first, *shown.second, bitmap_gain_);
        case compare_mode::split: {
            // The picture column under the divider starts the filtered side.
            picture made = *shown.first;
            // Turns the divider's client column into a picture column. A picture 100 wide placed
            // at x = 50 and 400 wide has a scale of 4, so a divider at 250 gives (250 - 50) / 4 =
            // 50: columns 0 to 49 stay unfiltered and 50 to 99 are filtered. The clamp covers a
            // divider beside the picture, which makes it all filtered (0) or all unfiltered (its
            // width).
            const double scale = static_cast<double>(bitmap_picture_.width) / made.width;
            const int column = std::clamp(
                static_cast<int>(std::ceil((bitmap_divider_ - bitmap_picture_.x) / scale)), 0,
                made.width);
            const std::size_t stride = static_cast<std::size_t>(made.width) * 3;
            for (int y = 0; y < made.height; ++y) {
                // Rows are packed at three bytes a pixel. With `column` equal to the width the
                // length below is 0 and the row stays as it was.
                const std::size_t from = y * stride + static_cast<std::size_t>(column) * 3;
                std::memcpy(made.rgb.data() + from, shown.second->rgb.data() + from,
                            stride - static_cast<std::size_t>(column) * 3);
            }
            return made;
        }
    }
    return std::nullopt;
}

void video_frame_ctrl::say_could_not_save(const boost::filesystem::path& path, int error) {
    say_could_not("save", path.string(), error);
}

// Tells the user about a failure itself, so callers only pass the result on and must not show a
// second message. The error is read right after the failed write, before png_ is used again.
bool video_frame_ctrl::write_png(const picture& written, const boost::filesystem::path& path) {
    if (png_.write(path, written.rgb.data(), written.width, written.height)) return true;
    say_could_not_save(path, png_.system_error());
    return false;
}

// Running out of memory is reported like a failed write, without a system reason. With no picture
// shown it returns false and says nothing.
bool video_frame_ctrl::save_shown(const boost::filesystem::path& path) {
    std::optional<picture> shown;
    try {
        shown = shown_at_full_size();
    } catch (const std::bad_alloc&) {
        say_could_not_save(path);
        return false;
    }
    return shown && write_png(*shown, path);
}

// All three renderings are made before the first file is written, so lack of memory there leaves
// no files behind. The chain of && stops at the first write that fails, which gives one message
// instead of three; files written before it remain.
bool video_frame_ctrl::save_all_three(const boost::filesystem::path& folder) {
    if (!controller_.picture_shown()) return false;
    std::optional<view_controller::three_renderings> made;
    try {
        made = controller_.renderings_to_save();
    } catch (const std::bad_alloc&) {
        say_could_not_save(folder);
        return false;
    }
    if (!made) return false;  // with a radius, its neighbours are gone
    return write_png(*made->unfiltered, folder / controller_.save_name("unfiltered")) &&
           write_png(made->filtered, folder / controller_.save_name("filtered")) &&
           write_png(made->difference, folder / controller_.save_name("difference"));
}

namespace {

// A name from a file box as the bytes the file system takes.
boost::filesystem::path chosen_path(const wxString& name) {
    // fn_str() gives the name in the encoding used for files, so it goes back to the file system
    // as the bytes it came from.
    return boost::filesystem::path(std::string(name.fn_str()));
}

}  // namespace

// Opens a file box with a suggested name and saves only after OK. In the whole view the name
// depends on which picture is painted: the one picture_shown() returns is the unfiltered one, and
// any other is a filtered rendering.
void video_frame_ctrl::ask_save_shown() {
    if (!controller_.picture_shown() || !bitmap_sources_.first) return;
    const char* kind = bitmap_sources_.mode == compare_mode::split            ? "split"
                       : bitmap_sources_.mode == compare_mode::difference     ? "difference"
                       : bitmap_sources_.first == controller_.picture_shown() ? "unfiltered"
                                                                              : "filtered";
    wxFileDialog dialog(this, "Save picture",
                        wxString(controller_.video_path().parent_path().c_str()),
                        wxString(controller_.save_name(kind).c_str()), "PNG files (*.png)|*.png",
                        wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    const box_keys keys(dialog);
    if (dialog.ShowModal() != wxID_OK) return;
    save_shown(chosen_path(dialog.GetPath()));
}

// A folder box does not ask before replacing files, as the file box does through
// wxFD_OVERWRITE_PROMPT, so the three names are checked here. One question covers all that exist,
// and any answer but Yes writes nothing.
void video_frame_ctrl::ask_save_all_three() {
    if (!controller_.picture_shown()) return;
    wxDirDialog dialog(this, "Save the unfiltered, filtered and difference pictures in",
                       wxString(controller_.video_path().parent_path().c_str()));
    const box_keys keys(dialog);
    if (dialog.ShowModal() != wxID_OK) return;
    const boost::filesystem::path folder = chosen_path(dialog.GetPath());
    std::vector<std::string> existing;
    for (const char* kind : {"unfiltered", "filtered", "difference"}) {
        const boost::filesystem::path name = folder / controller_.save_name(kind);
        // With an error code exists() does not throw. A name that cannot be examined counts as
        // absent, and any trouble with it comes out as a failed write.
        boost::system::error_code unknown;
        if (boost::filesystem::exists(name, unknown)) existing.push_back(name.filename().string());
    }
    if (!existing.empty()) {
        std::string names;
        for (const std::string& name : existing) names += (names.empty() ? "" : ", ") + name;
        if (wxMessageBox(wxString::Format("Replace %s?", display_name(names)), "Message",
                         wxYES_NO | wxCENTRE, nullptr, -1, -1) != wxYES)
            return;
    }
    save_all_three(folder);
}

// Each key is said in its item's text, not made the item's accelerator:
// GTK takes no accelerator without a modifier (Left, s), and the keys are
// the view's own, not the window's.
std::unique_ptr<wxMenu> video_frame_ctrl::context_menu() const {
    // Built afresh at each request, so ticks and greyed items reflect the state at that moment and
    // need no updating elsewhere.
    auto made = std::make_unique<wxMenu>();
    wxMenu& menu = *made;
    const bool picture = controller_.picture_shown() != nullptr;
    const compare_mode mode = controller_.mode();
    // Without a picture every item is greyed, whatever `enabled` says; the gain items also need
    // the difference view.
    const auto add = [&](int id, const char* label, bool enabled = true) {
        menu.Append(id, label)->Enable(enabled && picture);
    };
    const auto check = [&](int id, const char* label, bool on) {
        wxMenuItem* item = menu.AppendCheckItem(id, label);
        item->Check(on);
        item->Enable(picture);
    };
    add(action_fit, "Fit (0)");
    add(action_one_to_one, "Actual Size, Top Left (1)");
    add(action_zoom_in, "Zoom In (+)");
    add(action_zoom_out, "Zoom Out (-)");
    menu.AppendSeparator();
    check(action_split, "Split View (s)", mode == compare_mode::split);
    check(action_difference, "Difference View (d)", mode == compare_mode::difference);
    add(action_more_gain, "More Difference Gain (])", mode == compare_mode::difference);
    add(action_less_gain, "Less Difference Gain ([)", mode == compare_mode::difference);
    menu.AppendSeparator();
    add(action_previous, "Previous Picture (Left)");
    add(action_next, "Next Picture (Right)");
    add(action_first, "First Picture (Home)");
    add(action_go_to, "Go to Picture... (g)");
    menu.AppendSeparator();
    check(action_info_line, "Info Line (i)", controller_.info_line_shown());
    check(action_pacing, "Real-Time Pacing (t)", controller_.paced());
    check(action_colour, "Opponent Colours (c)", controller_.colour() == filter_colour::opponent);
    add(action_radius, "Next Time Radius (r)");
    // One tick stands for three states: it is set for every noise source except the threshold, and
    // choosing the item steps to the next source.
    check(action_noise_source, "Noise Model: Auto, Given, Threshold (a)",
          controller_.noise() != view_controller::noise_source::threshold);
    check(action_plot, "Plot of PSNR and SSIM (p)", controller_.plot_shown());
    menu.AppendSeparator();
    add(action_save, "Save Picture... (Ctrl+S)");
    add(action_save_three, "Save All Three...");
    return made;
}

// wxWidgets does not take over a popup menu, so it is owned here. PopupMenu returns only after the
// menu has closed, which keeps it alive long enough; the item chosen arrives in on_menu.
void video_frame_ctrl::show_context_menu(const wxPoint& at) {
    const std::unique_ptr<wxMenu> menu = context_menu();
    PopupMenu(menu.get(), at);
}

// Bound to every id, so commands that are not the view's must be skipped to reach the window's own
// handlers.
void video_frame_ctrl::on_menu(wxCommandEvent& event) {
    if (!do_action(event.GetId())) event.Skip();
}

// Each entry is an action id for do_action, a label and the key shown for it. An id of 0 with null
// texts marks a separator, so test the id before using the label. The set differs from
// context_menu(): moving between pictures and saving are absent here, while the settings A and B
// and the list of keys are added. Built once, and the reference stays valid until the program
// ends.
const std::vector<view_menu_item>& view_menu_items() {
    static const std::vector<view_menu_item> items = {
        {action_zoom_in, "Zoom In", "+"},
        {action_zoom_out, "Zoom Out", "-"},
        {action_fit, "Fit", "0"},
        {action_one_to_one, "Actual Size, Top Left", "1"},
        {0, nullptr, nullptr},
        {action_split, "Split View", "s"},
        {action_difference, "Difference View", "d"},
        {action_more_gain, "More Difference Gain", "]"},
        {action_less_gain, "Less Difference Gain", "["},
        {0, nullptr, nullptr},
        {action_setting_b, "Keep Setting as B / Forget B", "b"},
        {action_swap_settings, "Swap Settings A and B", "x"},
        {0, nullptr, nullptr},
        {action_colour, "Opponent Colours", "c"},
        {action_radius, "Next Time Radius", "r"},
        {action_noise_source, "Noise Model: Auto, Given, Threshold", "a"},
        {action_pacing, "Real-Time Pacing", "t"},
        {action_info_line, "Info Line", "i"},
        {action_plot, "Plot of PSNR and SSIM", "p"},
        {action_key_overlay, "Keys", "?"},
    };
    return items;
}

// Text for the key overlay only; nothing is bound by it, so a key changed in on_char or
// on_key_down must be changed here as well. Some keys listed, such as Space, Return and Page Down,
// are not taken by this control's own handlers.
const std::vector<std::pair<const char*, const char*>>& view_keys() {
    static const std::vector<std::pair<const char*, const char*>> keys = {
        {"Right, Page Down", "next picture"},
        {"Left", "previous picture"},
        {"Home", "first picture"},
        {"g", "go to a picture or a time"},
        {"Return / Escape", "play / stop"},
        {"Space", "swap unfiltered and filtered"},
        {"+  -", "zoom in, out"},
        {"0  1", "fit, 1:1 at the top left"},
        {"s", "split view"},
        {"d", "difference view"},
        {"]  [", "more, less difference gain"},
        {"b", "keep the setting as B, forget B"},
        {"x", "swap settings A and B"},
        {"c", "opponent colours"},
        {"r", "time radius: 0, 1, 2, 3, then 0"},
        {"a", "noise: auto (estimated), the model given, the threshold"},
        {"t", "real-time pacing"},
        {"i", "info line"},
        {"p", "plot of PSNR and SSIM against the reference"},
        {"Ctrl+S", "save the picture shown"},
        {"?", "these keys (? or Escape hides them)"},
    };
    return keys;
}

// Returns whether the id is one of the view's, not whether anything changed; on_menu relies on
// this to pass on foreign ids. A new action needs a case here besides its menu entry.
bool video_frame_ctrl::do_action(int id) {
    switch (id) {
        case action_fit: zoom_to(0); return true;
        case action_one_to_one: controller_.actual_size(); return true;
        case action_zoom_in:
        case action_zoom_out: controller_.zoom_by_step(id == action_zoom_in); return true;
        case action_split: toggle_mode(compare_mode::split); return true;
        case action_difference: toggle_mode(compare_mode::difference); return true;
        case action_more_gain: change_difference_gain(true); return true;
        case action_less_gain: change_difference_gain(false); return true;
        case action_previous: step_back(); return true;
        case action_next: advance_frame(); return true;
        case action_first: go_to_first(); return true;
        case action_go_to: ask_go_to(); return true;
        case action_info_line: toggle_info_line(); return true;
        case action_pacing: toggle_pacing(); return true;
        case action_colour: toggle_colour(); return true;
        case action_radius: controller_.step_radius(); return true;
        case action_noise_source: controller_.step_noise_source(); return true;
        case action_save: ask_save_shown(); return true;
        case action_save_three: ask_save_all_three(); return true;
        case action_setting_b: controller_.toggle_setting_b(); return true;
        case action_swap_settings: controller_.swap_settings(); return true;
        case action_plot: controller_.toggle_plot(); return true;
        case action_key_overlay: controller_.toggle_key_overlay(); return true;
        default: return false;
    }
}

// Goes through the list twice: first to find the widest key, the widest description and the
// tallest line, then to draw both columns in a box of that size. At a line height of 18 the 21
// entries make a box 21 x 18 + 16 = 394 high.
void video_frame_ctrl::draw_key_overlay(wxDC& dc) {
    constexpr int padding = 8;
    constexpr int gap = 16;
    int key_width = 0;
    int what_width = 0;
    int line_height = 0;
    for (const auto& [key, what] : view_keys()) {
        const wxSize k = dc.GetTextExtent(key);
        const wxSize w = dc.GetTextExtent(what);
        key_width = std::max(key_width, k.x);
        what_width = std::max(what_width, w.x);
        line_height = std::max({line_height, k.y, w.y});
    }
    const wxSize box(key_width + gap + what_width + 2 * padding,
                     static_cast<int>(view_keys().size()) * line_height + 2 * padding);
    const wxSize client = GetClientSize();
    // In a view smaller than the box it starts at the corner instead of at a negative position, so
    // the first keys stay readable and the end is cut off.
    const wxPoint at(std::max(0, (client.x - box.x) / 2), std::max(0, (client.y - box.y) / 2));
    const wxPen pen = dc.GetPen();
    dc.SetPen(*wxBLACK_PEN);
    dc.SetBrush(*wxWHITE_BRUSH);
    dc.DrawRectangle(wxRect(at, box));
    dc.SetPen(pen);
    dc.SetTextForeground(*wxBLACK);
    int y = at.y + padding;
    for (const auto& [key, what] : view_keys()) {
        dc.DrawText(key, at.x + padding, y);
        dc.DrawText(what, at.x + padding + key_width + gap, y);
        y += line_height;
    }
}

namespace {

// The plot's two series: unfiltered (or A) blue, filtered (or B) red.
const wxColour series_colours[2] = {wxColour(0, 90, 200), wxColour(210, 30, 30)};

// A figure as the plot's axes say it.
wxString figure_text(double value, bool ssim) {
    // Three decimals for SSIM, as in 0.987, and one for PSNR, as in 38.2.
    return wxString::FromUTF8(format_fixed(value, ssim ? 3 : 1).c_str());
}

// One chart of the plot in `box`: `title` above, the pictures across and the
// figure up, each series a line where pictures follow one another and a dot
// at each, the picture shown a grey line; PSNR's infinities are left out.
void draw_chart(wxDC& dc, const wxRect& box, const wxString& title, const quality_history& history,
                bool ssim) {
    const auto figure = [ssim](const picture_quality& q) { return ssim ? q.ssim : q.psnr; };
    // Starting with low at infinity and high at minus infinity lets the first finite figure set
    // both. If there is none, low stays above high, which is the test for "no figures yet" below.
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    // At least 1, because x_of divides by it. It also covers the picture shown and any index with
    // figures, even past the count, so no point falls right of the axis.
    std::int64_t last = std::max<std::int64_t>({history.count - 1, history.shown, 1});
    for (const auto& [index, figures] : history.pictures) {
        last = std::max(last, index);
        for (const std::optional<picture_quality>& q : figures) {
            if (!q || !std::isfinite(figure(*q))) continue;
            low = std::min(low, figure(*q));
            high = std::max(high, figure(*q));
        }
    }
    const wxSize line = dc.GetTextExtent("0");
    dc.SetTextForeground(*wxBLACK);
    dc.DrawText(title, box.x, box.y);
    const int label_width = dc.GetTextExtent("00.000").x + 4;
    // Leaves a line above for the title, one below for the picture numbers and a column on the
    // left for the axis figures. If what remains is under 8 pixels either way, the title stands
    // alone.
    const wxRect area(box.x + label_width, box.y + line.y + 2, box.width - label_width - 4,
                      box.height - 2 * line.y - 4);
    if (area.width < 8 || area.height < 8) return;
    dc.SetPen(*wxBLACK_PEN);
    dc.SetBrush(*wxTRANSPARENT_BRUSH);
    dc.DrawRectangle(area);
    if (!(low <= high)) {
        dc.DrawText("no figures yet", area.x + 4, area.y + 4);
        return;
    }
    // The axis on whole steps (a dB, a hundredth) around the figures.
    const double step = ssim ? 0.01 : 1.0;
    // Rounds outward to whole steps: PSNR from 31.4 to 38.2 gives an axis from 31 to 39. If all
    // figures are exactly 35, both ends would be 35; forcing high to low + step makes it 35 to 36
    // and keeps y_of from dividing by zero.
    low = std::floor(low / step) * step;
    high = std::max(std::ceil(high / step) * step, low + step);
    // Picture 0 falls on the first column and `last` on the last one: in an area 201 wide with
    // last = 100, picture 50 is 100 columns in.
    const auto x_of = [&](std::int64_t index) {
        return area.x + static_cast<int>(std::lround(static_cast<double>(index) * (area.width - 1) /
                                                     static_cast<double>(last)));
    };
    // Client rows grow downward, so the value is subtracted from the bottom: low lands on the
    // bottom row and high on the top one.
    const auto y_of = [&](double value) {
        return area.GetBottom() -
               static_cast<int>(std::lround((value - low) / (high - low) * (area.height - 1)));
    };
    const wxString high_text = figure_text(high, ssim);
    const wxString low_text = figure_text(low, ssim);
    dc.DrawText(high_text, area.x - 2 - dc.GetTextExtent(high_text).x, area.y);
    dc.DrawText(low_text, area.x - 2 - dc.GetTextExtent(low_text).x, area.GetBottom() - line.y);
    dc.DrawText("0", area.x, area.GetBottom() + 2);
    const wxString end = wxString::Format("picture %lld", static_cast<long long>(last));
    dc.DrawText(end, area.GetRight() - dc.GetTextExtent(end).x, area.GetBottom() + 2);
    // A negative index means no picture to mark. The line is drawn before the series, so that they
    // lie on top of it.
    if (history.shown >= 0) {
        dc.SetPen(wxPen(wxColour(150, 150, 150), 1, wxPENSTYLE_SHORT_DASH));
        dc.DrawLine(x_of(history.shown), area.y, x_of(history.shown), area.GetBottom());
    }
    // Keeps the thick lines and the dots of points at the very edge from spilling over the labels.
    // The clip lasts to the end of the function, so labels have to be drawn before it.
    wxDCClipper clip(dc, area);
    for (std::size_t series = 0; series < 2; ++series) {
        dc.SetPen(wxPen(series_colours[series], 2));
        dc.SetBrush(wxBrush(series_colours[series]));
        // The last point drawn in this series, if nothing has broken the line since. Pictures 4, 5
        // and 7 give a line from 4 to 5 and a lone dot at 7, and a missing or infinite figure
        // breaks the line too. This relies on the pictures coming in ascending order.
        std::optional<std::pair<std::int64_t, double>> before;
        for (const auto& [index, figures] : history.pictures) {
            const std::optional<picture_quality>& q = figures[series];
            if (!q || !std::isfinite(figure(*q))) {
                before.reset();
                continue;
            }
            const wxPoint at(x_of(index), y_of(figure(*q)));
            if (before && before->first + 1 == index)
                dc.DrawLine(x_of(before->first), y_of(before->second), at.x, at.y);
            dc.DrawRectangle(at.x - 1, at.y - 1, 3, 3);
            before.emplace(index, figure(*q));
        }
    }
}

}  // namespace

// Draws a panel near the bottom of the view with a legend, the shown picture's figures and two
// charts side by side. Without a reference it holds a line saying how to give one.
void video_frame_ctrl::draw_plot(wxDC& dc) {
    const wxSize client = GetClientSize();
    constexpr int margin = 6;
    // A third of the view's height, held between 60 and 200: a view 450 high gives 150, one of 900
    // gives 200 and one of 120 gives 60.
    const int height = std::min(200, std::max(60, client.y / 3));
    // Above the caption's line at the bottom.
    const int caption = dc.GetTextExtent("Ag").y + 2;
    const wxRect panel(margin, std::max(0, client.y - caption - height - margin),
                       std::max(1, client.x - 2 * margin), height);
    const wxPen pen = dc.GetPen();
    dc.SetPen(*wxBLACK_PEN);
    dc.SetBrush(*wxWHITE_BRUSH);
    dc.DrawRectangle(panel);
    const quality_history& history = controller_.quality();
    const wxRect inner = wxRect(panel).Deflate(margin);
    if (!controller_.measuring()) {
        dc.SetTextForeground(*wxBLACK);
        dc.DrawText(
            "No reference to measure against: start with --reference CLEAN or --add-noise "
            "SIGMA",
            inner.GetTopLeft());
        dc.SetPen(pen);
        return;
    }
    // The legend, one line: each series' colour and what it measures.
    const int line = dc.GetTextExtent("Ag").y;
    // Moves right past each swatch and label. After the loop it is the first free column behind
    // the legend, which keeps the figures from overlapping it.
    int x = inner.x;
    for (std::size_t series = 0; series < 2; ++series) {
        dc.SetPen(wxPen(series_colours[series], 3));
        dc.DrawLine(x, inner.y + line / 2, x + 16, inner.y + line / 2);
        const wxString label = wxString::FromUTF8(history.labels[series].c_str());
        dc.SetTextForeground(series_colours[series]);
        dc.DrawText(label, x + 20, inner.y);
        x += 20 + dc.GetTextExtent(label).x + 16;
    }
    // The picture shown may not have been measured yet; the legend and charts are then drawn
    // without its figures.
    const auto shown = history.pictures.find(history.shown);
    if (shown != history.pictures.end()) {
        wxString figures = wxString::Format("picture %lld:", static_cast<long long>(history.shown));
        for (std::size_t series = 0; series < 2; ++series) {
            const std::optional<picture_quality>& q = shown->second[series];
            if (!q) continue;
            // The label's first word: "unfiltered", "filtered", "A:", "B:".
            const std::string& label = history.labels[series];
            // The comma appears only between two figures, so a second series alone starts with a
            // space. A label without a space is used whole. PSNR is infinite for identical
            // pictures and is written "inf".
            figures += (series && shown->second[0] ? ", " : " ") +
                       wxString::FromUTF8(label.substr(0, label.find(' ')).c_str()) + " " +
                       (std::isinf(q->psnr) ? wxString("inf") : figure_text(q->psnr, false)) +
                       " dB " + wxString::FromUTF8(format_fixed(q->ssim, 4).c_str());
        }
        dc.SetTextForeground(*wxBLACK);
        // Set against the right edge, but never further left than the legend's end; a panel too
        // narrow for both lets the text run past its right side.
        dc.DrawText(figures, std::max(x, inner.GetRight() - dc.GetTextExtent(figures).x), inner.y);
    }
    const wxRect charts(inner.x, inner.y + line + 2, inner.width, inner.height - line - 2);
    // Each chart gives up one margin at the middle: a width of 400 makes two charts of 194 with 12
    // pixels between them. With an odd width the extra pixel goes to the second.
    const int half = charts.width / 2;
    draw_chart(dc, wxRect(charts.x, charts.y, half - margin, charts.height), "PSNR (dB)", history,
               false);
    draw_chart(
        dc, wxRect(charts.x + half + margin, charts.y, charts.width - half - margin, charts.height),
        "SSIM", history, true);
    dc.SetPen(pen);
}
