// SPDX-License-Identifier: MIT
#include "video_frame_ctrl.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <locale>
#include <mutex>
#include <sstream>
#include <system_error>

#include <wx/dcclient.h>
#include <wx/dirdlg.h>
#include <wx/eventfilter.h>
#include <wx/filedlg.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/mstream.h>
#include <wx/region.h>
#include <wx/textdlg.h>
#include <wx/utils.h>

#include <boost/filesystem/operations.hpp>

#include "filter_stage.h"
#include "trel.h"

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

    // Draws `text` with its top-left corner at `at`: white where it lies
    // over `picture`, black elsewhere (over the margins), so that it can be
    // read on either.
    void draw_readable(wxDC & dc, const wxString& text, const wxPoint& at, const wxRect& picture) {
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
            wxDCClipper clip(dc, over);
            dc.SetTextForeground(*wxWHITE);
            dc.DrawText(text, at);
        }
    }

    // `text` at `at` in white with a black outline, which reads on any
    // picture: the labels of the views that compare renderings.
    void draw_outlined(wxDC & dc, const wxString& text, const wxPoint& at) {
        dc.SetTextForeground(*wxBLACK);
        for (const wxPoint offset : {wxPoint(-1, 0), wxPoint(1, 0), wxPoint(0, -1), wxPoint(0, 1)})
            dc.DrawText(text, at + offset);
        dc.SetTextForeground(*wxWHITE);
        dc.DrawText(text, at);
    }

    // `caption` centred at the bottom edge of the client area.
    void draw_caption(wxDC & dc, const wxSize& client, const wxString& caption,
                      const wxRect& picture) {
        const wxSize extent = dc.GetTextExtent(caption);
        draw_readable(dc, caption, wxPoint(client.x / 2 - extent.x / 2, client.y - extent.y),
                      picture);
    }

    // The split view's labels at the bottom edge, each beside the divider
    // on its side, and the divider itself over `picture`: a line of
    // alternating black and white runs, seen on any picture.
    void draw_divider(wxDC & dc, const wxSize& client, int divider, const wxRect& picture) {
        constexpr int gap = 4;
        const wxSize left = dc.GetTextExtent("unfiltered");
        const wxSize right = dc.GetTextExtent("filtered");
        draw_outlined(dc, "unfiltered", wxPoint(divider - gap - left.x, client.y - 1 - left.y));
        draw_outlined(dc, "filtered", wxPoint(divider + 1 + gap, client.y - 1 - right.y));
        if (divider < picture.x || divider > picture.GetRight()) return;
        const wxPen pen = dc.GetPen();
        constexpr int run = 4;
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
        const wxPen line = dc.GetPen();
        dc.SetPen(*wxTRANSPARENT_PEN);
        if (picture.x > 0) dc.DrawRectangle(0, 0, picture.x, 10000);
        if (picture.y > 0) dc.DrawRectangle(0, 0, 10000, picture.y);
        dc.SetPen(line);
        dc.DrawRectangle(picture.GetRight() + 1, picture.y, 10000, 10000);
        dc.DrawRectangle(picture.x, picture.GetBottom() + 1, 10000, 10000);
    }

    // The zoom steps through 1:1, 2x, 4x, 8x and this, 16x.
    constexpr int largest_magnification = 16;

    const std::vector<std::uint8_t> no_frame;

    // While `box` is up, Return and Escape press its OK and Cancel wherever
    // its focus is, as in any other box, before any other filter (the
    // application's key filter among them) sees them.
    class box_keys : public wxEventFilter {
    public:
        explicit box_keys(wxDialog& box) : box_(box) { wxEvtHandler::AddFilter(this); }
        ~box_keys() override { wxEvtHandler::RemoveFilter(this); }
        box_keys(const box_keys&) = delete;
        box_keys& operator=(const box_keys&) = delete;

        int FilterEvent(wxEvent& event) override {
            if (event.GetEventType() != wxEVT_KEY_DOWN) return Event_Skip;
            auto* window = wxDynamicCast(event.GetEventObject(), wxWindow);
            if (!window || wxGetTopLevelParent(window) != &box_) return Event_Skip;
            int button = wxID_NONE;
            switch (static_cast<wxKeyEvent&>(event).GetKeyCode()) {
                case WXK_RETURN:
                case WXK_NUMPAD_ENTER: button = wxID_OK; break;
                case WXK_ESCAPE: button = wxID_CANCEL; break;
                default: return Event_Skip;
            }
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
        if (error == 0 || error == ENOENT) return wxString();
        return ": " + wxString(std::generic_category().message(error).c_str(), *wxConvCurrent);
    }

    // The box "Could not ACTION: NAME", with the system's reason for it.
    void say_could_not(const char* action, const std::string& name, int error = 0) {
        wxMessageBox(
            wxString::Format("Could not %s: %s", action, display_name(name)) + system_reason(error),
            "Message", wxOK | wxCENTRE, nullptr, -1, -1);
    }

    // Writes the `size` bytes at `data` as the file `path`, replacing one
    // there, its mode as the umask allows: 0, or the errno value of the
    // call that failed.
    int write_file(const boost::filesystem::path& path, const void* data, std::size_t size) {
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (file < 0) return errno;
        int error = 0;
        const auto* bytes = static_cast<const char*>(data);
        while (size > 0 && error == 0) {
            const ssize_t wrote = ::write(file, bytes, size);
            if (wrote < 0) {
                if (errno != EINTR) error = errno;
                continue;
            }
            bytes += wrote;
            size -= static_cast<std::size_t>(wrote);
        }
        if (::close(file) != 0 && error == 0) error = errno;
        return error;
    }

}  // namespace

std::optional<go_to_place> parse_go_to(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return std::nullopt;
    std::string trimmed = text.substr(begin, text.find_last_not_of(" \t") + 1 - begin);
    const bool all_digits = trimmed.find_first_not_of("0123456789") == std::string::npos;
    if (all_digits) {
        if (trimmed.size() > 15) return std::nullopt;  // past any video's pictures
        return go_to_place{false, std::stoll(trimmed), 0.0};
    }
    if (trimmed.back() == 's') trimmed.pop_back();
    double minutes = 0.0;
    const auto colon = trimmed.find(':');
    if (colon != std::string::npos) {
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
    std::istringstream in(trimmed);
    in.imbue(std::locale::classic());
    double seconds = 0.0;
    in >> seconds;
    if (!in || (colon != std::string::npos && seconds >= 60.0)) return std::nullopt;
    return go_to_place{true, 0, minutes * 60.0 + seconds};
}

wxString display_name(const std::string& bytes) {
    const wxString utf8 = wxString::FromUTF8(bytes.data(), bytes.size());
    if (!utf8.empty() || bytes.empty()) {
        return utf8;
    }
    return wxString::From8BitData(bytes.data(), bytes.size());
}

std::size_t recent_pictures::bytes_of(const entry& e) {
    std::size_t bytes = e.decoded->rgb.size();
    if (e.filtered && e.filtered != e.decoded) bytes += e.filtered->rgb.size();
    return bytes;
}

void recent_pictures::trim() {
    while (!entries_.empty() && (entries_.size() > max_pictures_ || bytes_ > max_bytes_)) {
        bytes_ -= bytes_of(entries_.front());
        entries_.pop_front();
    }
}

void recent_pictures::set_limits(std::size_t pictures, std::size_t bytes) {
    max_pictures_ = pictures;
    max_bytes_ = bytes;
    trim();
}

void recent_pictures::remember(entry kept) {
    const auto same = std::find_if(entries_.begin(), entries_.end(), [&](const entry& e) {
        return e.decoded->index == kept.decoded->index;
    });
    if (same != entries_.end()) {
        bytes_ -= bytes_of(*same);
        entries_.erase(same);
    }
    bytes_ += bytes_of(kept);
    entries_.push_back(std::move(kept));
    trim();
}

const recent_pictures::entry* recent_pictures::find(std::int64_t index) const {
    for (const entry& e : entries_) {
        if (e.decoded->index == index) return &e;
    }
    return nullptr;
}

void recent_pictures::clear() {
    entries_.clear();
    bytes_ = 0;
}

video_frame_ctrl::video_frame_ctrl() {
    {
        const std::lock_guard<std::mutex> library(filter_library_mutex);
        gpu_init(0);
        gpu_trel_init();
    }
    // The workers' news comes to the GUI thread as an event; the pipeline
    // stops calling this before it goes, and it goes before the view.
    pipeline_.emplace([this] { wxQueueEvent(this, new wxThreadEvent(wxEVT_THREAD, wxID_ANY)); });
}

video_frame_ctrl::~video_frame_ctrl() {
    pipeline_.reset();  // its workers stop before the library is released
    const std::lock_guard<std::mutex> library(filter_library_mutex);
    gpu_trel_dinit();
    gpu_dinit();
}

std::optional<filter_setting> video_frame_ctrl::wanted_filter() const {
    if (!show_filtered && mode_ == compare_mode::whole) return std::nullopt;
    return filter_setting{levels, threshold, false, colour};
}

const std::vector<std::uint8_t>& video_frame_ctrl::frame_buffer() const {
    return current_ ? current_->rgb : no_frame;
}

bool video_frame_ctrl::video_open() const {
    return !loading_ && (seeking_ || pipeline_->state() == picture_pipeline::file_state::open);
}

bool video_frame_ctrl::settled() const {
    return !loading_ && !seeking_ && pending_steps_.empty() &&
           pipeline_->state() != picture_pipeline::file_state::opening &&
           showing_wanted_rendering();
}

bool video_frame_ctrl::showing_wanted_rendering() const {
    if (!current_) return !bitmap_source_;
    const std::optional<paint_sources> wanted = ready_sources();
    return wanted && bitmap_.IsOk() && wanted->first == bitmap_sources_.first &&
           wanted->second == bitmap_sources_.second && wanted->mode == bitmap_sources_.mode &&
           (wanted->mode != compare_mode::difference || bitmap_gain_ == gain_);
}

std::optional<video_frame_ctrl::paint_sources> video_frame_ctrl::ready_sources() const {
    const std::optional<filter_setting> setting = wanted_filter();
    if (!setting) return paint_sources{current_, nullptr, compare_mode::whole, "unfiltered"};
    if (!current_filtered_ || current_setting_ != *setting) return std::nullopt;
    // The decoded picture stands in for a rendering that could not be made,
    // and is named for what it is.
    if (current_filtered_ == current_)
        return paint_sources{current_, nullptr, compare_mode::whole, "unfiltered"};
    switch (mode_) {
        case compare_mode::whole:
            return paint_sources{current_filtered_, nullptr, compare_mode::whole, "filtered"};
        case compare_mode::split:
            return paint_sources{current_, current_filtered_, compare_mode::split, ""};
        case compare_mode::difference:
            return paint_sources{current_, current_filtered_, compare_mode::difference,
                                 wxString::Format("difference x%d", gain_)};
    }
    return std::nullopt;
}

void video_frame_ctrl::load_video(boost::filesystem::path path) {
    loading_name_ = path.generic_string();
    loading_path_ = path;
    loading_ = true;
    seeking_ = false;
    awaiting_recent_rendering_ = false;
    pending_steps_.clear();
    pipeline_->set_filter(wanted_filter());
    pipeline_->open(path);
}

void video_frame_ctrl::finish_load() {
    switch (pipeline_->state()) {
        case picture_pipeline::file_state::none:
        case picture_pipeline::file_state::opening: return;
        case picture_pipeline::file_state::failed: {
            loading_ = false;
            const int reason = pipeline_->open_error();  // before the file below is opened
            // The video shown before plays on from its frame: its file is
            // opened again from the picture after the one shown.
            if (current_) {
                start_seek(current_->index + 1);
            } else {
                pending_steps_.clear();
            }
            say_could_not("open", loading_name_, reason);
            return;
        }
        case picture_pipeline::file_state::open: break;
    }
    pipeline_->set_filter(wanted_filter());
    // An open file has its first picture decoded; only its rendering may
    // still be being made.
    const std::optional<rendered_picture> first = pipeline_->take_next();
    if (!first) return;
    loading_ = false;
    shown_path_ = loading_path_;
    recent_.clear();
    frame_width = pipeline_->width();
    frame_height = pipeline_->height();
    frame_rate_ = pipeline_->frame_rate();
    SetMinSize(wxSize(static_cast<int>(frame_width), static_cast<int>(frame_height)));
    reset_zoom();
    mode_ = compare_mode::whole;
    pace_start_.reset();
    show(*first);
    show_pending_steps();  // steps asked for while it loaded
}

void video_frame_ctrl::show(const rendered_picture& next, bool recent) {
    current_ = next.decoded;
    current_filtered_ = next.filtered;
    if (next.filtered) current_setting_ = filter_setting{levels, threshold, false, colour};
    recent_.remember({current_, current_filtered_, current_setting_});
    // A recent picture costs no decoding, and the pipeline stands where it stood.
    if (!recent) pipeline_next_ = current_->index + 1;
    meter_.picture_shown(current_->width, current_->height, recent ? 0.0 : current_->work_ms,
                         current_filtered_ ? current_filtered_->work_ms : 0.0);
    Refresh(true, nullptr);
    // Paint now: GTK runs its repaints below the priority of timers.
    Update();
}

void video_frame_ctrl::show_pending_steps() {
    if (!current_) {
        pending_steps_.clear();  // asked for while a first load failed: no frame to step from
        return;
    }
    pipeline_->set_filter(wanted_filter());
    while (!pending_steps_.empty() && !seeking_) {
        if (!show_index(target_of(pending_steps_.front()))) return;
        pending_steps_.pop_front();
    }
}

std::int64_t video_frame_ctrl::target_of(const step_asked& wanted) const {
    switch (wanted.kind) {
        case step::to: return wanted.index;
        case step::next: return current_->index + 1;
        case step::previous: return std::max<std::int64_t>(current_->index - 1, 0);
        case step::first: return 0;
    }
    return current_->index;
}

bool video_frame_ctrl::show_index(std::int64_t index) {
    if (index == current_->index) {
        Refresh(true, nullptr);
        return true;
    }
    // The pipeline's next picture comes from it, so that it stays in step
    // with the pictures shown and decodes on ahead of them.
    if (index == pipeline_next_) {
        if (std::optional<rendered_picture> next = pipeline_->take_next()) {
            show(*next);
            return true;
        }
        if (!pipeline_->ended()) return false;
    }
    if (const recent_pictures::entry* recent = recent_.find(index)) return show_recent(*recent);
    if (index != pipeline_next_) {
        start_seek(index);
        return false;
    }
    // At the end (or with no decoder behind the frame) the step repaints
    // the frame shown.
    Refresh(true, nullptr);
    return true;
}

bool video_frame_ctrl::show_recent(const recent_pictures::entry& recent) {
    rendered_picture shown{recent.decoded, nullptr};
    if (const std::optional<filter_setting> wanted = wanted_filter()) {
        if (recent.filtered && recent.setting == *wanted) {
            shown.filtered = recent.filtered;
        } else {
            // Made by the filter worker ahead of its other work; the step
            // waits for it as a step from the pipeline waits for its picture.
            shown.filtered = pipeline_->filtered(recent.decoded, *wanted);
            awaiting_recent_rendering_ = !shown.filtered;
            if (!shown.filtered) return false;
        }
    }
    awaiting_recent_rendering_ = false;
    show(shown, true);
    return true;
}

void video_frame_ctrl::start_seek(std::int64_t index) {
    seeking_ = true;
    awaiting_recent_rendering_ = false;
    pipeline_next_ = index;
    pipeline_->set_filter(wanted_filter());
    // In the file open, if it is open (it is not after a failed load).
    if (!pipeline_->seek(index)) pipeline_->open(shown_path_, index);
}

void video_frame_ctrl::finish_seek() {
    // A seek past the end, or a file that went away meanwhile, leaves the
    // pipeline ended: the steps waiting for it then repaint the frame shown.
    if (pipeline_->state() == picture_pipeline::file_state::opening || pipeline_->seeking()) return;
    seeking_ = false;
    show_pending_steps();
}

void video_frame_ctrl::ask_for(step_asked wanted) {
    if (!current_ && !loading_) return;
    pace_start_.reset();
    pending_steps_.push_back(wanted);
    if (!loading_) show_pending_steps();
}

void video_frame_ctrl::advance_frame() {
    ask_for({step::next});
}

void video_frame_ctrl::step_back() {
    ask_for({step::previous});
}

void video_frame_ctrl::go_to_first() {
    ask_for({step::first});
}

void video_frame_ctrl::go_to(std::int64_t index) {
    ask_for({step::to, std::max<std::int64_t>(index, 0)});
}

std::optional<std::int64_t> video_frame_ctrl::index_at_time(double seconds) const {
    if (!(frame_rate_ > 0.0) || !(seconds >= 0.0)) return std::nullopt;
    // A little over, so that a time typed at a picture's start is that
    // picture's despite rounding (0.36 s at 25 a second: picture 9).
    const double index = std::floor(seconds * frame_rate_ + 1e-6);
    if (index > 9e15) return std::nullopt;
    return static_cast<std::int64_t>(index);
}

void video_frame_ctrl::ask_go_to() {
    if (!current_ && !loading_) return;
    wxTextEntryDialog dialog(this,
                             "Picture number, or time (seconds, or minutes:seconds):", "Go to");
    const box_keys keys(dialog);
    if (dialog.ShowModal() != wxID_OK) return;
    const std::string text(dialog.GetValue().utf8_str());
    const std::optional<go_to_place> place = parse_go_to(text);
    std::optional<std::int64_t> index;
    if (place) index = place->is_time ? index_at_time(place->seconds) : place->index;
    if (!index) {
        wxMessageBox(place ? wxString("This video declares no frame rate: give a picture number")
                           : wxString::Format("Not a picture number or a time: %s",
                                              wxString::FromUTF8(text.c_str())),
                     "Message", wxOK | wxCENTRE, nullptr, -1, -1);
        return;
    }
    go_to(*index);
}

void video_frame_ctrl::limit_recent_pictures(std::size_t pictures, std::size_t bytes) {
    recent_.set_limits(pictures, bytes);
}

void video_frame_ctrl::play_tick() {
    if (current_ && !loading_ && !seeking_ && pending_steps_.empty() && !at_end()) {
        pipeline_->set_filter(wanted_filter());
        // From the picture shown on, which may be one stepped back to.
        const std::int64_t index = current_->index + 1;
        picture_ptr next;
        if (paced_) {
            const recent_pictures::entry* recent = recent_.find(index);
            next = recent                    ? recent->decoded
                   : index == pipeline_next_ ? pipeline_->peek_next()
                                             : nullptr;
        }
        if (!next || due(*next)) show_index(index);
    }
    if (const std::optional<std::string> line = meter_.report(clock_type::now())) {
        std::fprintf(stderr, "%s\n", line->c_str());
    }
}

bool video_frame_ctrl::at_end() const {
    if (loading_ || seeking_ || !pending_steps_.empty()) return false;
    // A picture after the one shown is kept, or is a seek away.
    if (current_ && (current_->index + 1 != pipeline_next_ || recent_.find(current_->index + 1)))
        return false;
    return pipeline_->ended();
}

void video_frame_ctrl::restart_playback_meter() {
    meter_.restart(clock_type::now());
    pace_start_.reset();
}

double video_frame_ctrl::presentation_time(const picture& shown) const {
    if (std::isfinite(shown.seconds)) return shown.seconds;
    if (frame_rate_ > 0.0) return static_cast<double>(shown.index) / frame_rate_;
    return std::numeric_limits<double>::quiet_NaN();
}

bool video_frame_ctrl::due(const picture& next) {
    const double from = presentation_time(*current_);
    const double to = presentation_time(next);
    if (!std::isfinite(from) || !std::isfinite(to)) return true;  // nothing to pace by
    const auto now = clock_type::now();
    if (!pace_start_) pace_start_.emplace(now, from);
    const double elapsed = std::chrono::duration<double>(now - pace_start_->first).count();
    const double wanted = to - pace_start_->second;
    // Timestamps that go back, or playback a quarter of a second behind
    // them (pictures slower to make than to show), count afresh from here.
    if (wanted < 0.0 || elapsed > wanted + 0.25) {
        pace_start_.emplace(now, to);
        return true;
    }
    return elapsed >= wanted;
}

void video_frame_ctrl::on_pipeline_news(wxThreadEvent&) {
    if (loading_) {
        finish_load();
        return;
    }
    if (seeking_) {
        finish_seek();
        return;
    }
    show_pending_steps();
    if (current_ && !showing_wanted_rendering()) Refresh(true, nullptr);  // a rendering may be done
}

void video_frame_ctrl::ask_for_rendering() {
    const std::optional<filter_setting> setting = wanted_filter();
    if (!setting || (current_filtered_ && current_setting_ == *setting)) return;
    if (awaiting_recent_rendering_ && !pending_steps_.empty()) return;
    picture_ptr made = pipeline_->filtered(current_, *setting);
    if (!made) return;
    current_filtered_ = std::move(made);
    current_setting_ = *setting;
    recent_.remember({current_, current_filtered_, current_setting_});
}

void video_frame_ctrl::on_paint(wxPaintEvent&) {
    wxPaintDC dc(this);
    // GTK's paint DC does not start with these; the drawing below relies on them.
    dc.SetPen(wxPen(*wxBLACK, 1, wxPENSTYLE_SOLID));
    dc.SetBrush(wxBrush(*wxWHITE, wxBRUSHSTYLE_SOLID));
    dc.SetTextBackground(*wxWHITE);
    dc.SetBackgroundMode(wxTRANSPARENT);
    const wxSize client = GetClientSize();

    if (!current_) {
        dc.SetBackgroundMode(wxSOLID);
        const wxRect none(0, 0, static_cast<int>(frame_width), static_cast<int>(frame_height));
        fill_margins(dc, none);
        draw_caption(dc, client, "Open a video file", wxRect());
        return;
    }
    pipeline_->set_filter(wanted_filter());
    // The bitmap is made once for each rendering, mode, placement and part
    // in view; while a new rendering is being made the last one stays, with
    // its own caption.
    ask_for_rendering();
    paint_sources sources;
    if (std::optional<paint_sources> ready = ready_sources()) {
        sources = std::move(*ready);
    } else if (bitmap_source_) {
        sources = bitmap_sources_;
    } else {
        sources = paint_sources{current_, nullptr, compare_mode::whole, "unfiltered"};
    }
    if (divider_ < 0 || divider_ > client.x) divider_ = client.x / 2;
    const picture& source = *sources.first;
    const placement placed = place(source.width, source.height);
    const wxRect shown = placed.picture.Intersect(wxRect(client));
    const int divider = sources.mode == compare_mode::split ? divider_ : 0;
    const int gain = sources.mode == compare_mode::difference ? gain_ : 0;
    const auto start = clock_type::now();
    bool made = false;
    if (sources.first != bitmap_sources_.first || sources.second != bitmap_sources_.second ||
        sources.mode != bitmap_sources_.mode || gain != bitmap_gain_ ||
        divider != bitmap_divider_ || !bitmap_.IsOk() || placed.picture != bitmap_picture_ ||
        shown != bitmap_shown_) {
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
        bitmap_sources_ = sources;
        bitmap_gain_ = gain;
        bitmap_divider_ = divider;
        bitmap_picture_ = placed.picture;
        bitmap_shown_ = shown;
        made = true;
    }
    if (bitmap_.IsOk()) dc.DrawBitmap(bitmap_, bitmap_shown_.GetTopLeft(), true);
    fill_margins(dc, bitmap_picture_);
    switch (bitmap_sources_.mode) {
        case compare_mode::whole:
            draw_caption(dc, client, bitmap_sources_.caption, bitmap_shown_);
            break;
        case compare_mode::split: draw_divider(dc, client, bitmap_divider_, bitmap_shown_); break;
        case compare_mode::difference: {
            const wxSize extent = dc.GetTextExtent(bitmap_sources_.caption);
            draw_outlined(dc, bitmap_sources_.caption,
                          wxPoint(client.x / 2 - extent.x / 2, client.y - 1 - extent.y));
            break;
        }
    }
    if (info_line_) draw_info_line(dc);
    if (made)
        meter_.painted(
            std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
}

void video_frame_ctrl::on_size(wxSizeEvent&) {
    Layout();
}

void video_frame_ctrl::on_erase_background(wxEraseEvent&) {}

video_frame_ctrl::placement video_frame_ctrl::place(int width, int height) const {
    const wxSize client = GetClientSize();
    placement placed;
    if (fit_) {
        const double scale = std::min(
            {1.0, static_cast<double>(client.x) / width, static_cast<double>(client.y) / height});
        if (scale >= 1.0) {
            placed.picture = wxRect(0, 0, width, height);
        } else {
            placed.magnification = 0;
            placed.picture = wxRect(0, 0, std::max(1, static_cast<int>(std::lround(width * scale))),
                                    std::max(1, static_cast<int>(std::lround(height * scale))));
        }
        placed.picture.SetPosition(
            wxPoint((client.x - placed.picture.width) / 2, (client.y - placed.picture.height) / 2));
        return placed;
    }
    placed.magnification = magnification_;
    placed.picture = wxRect(clamped_pan(pan_, width, height, magnification_),
                            wxSize(width * magnification_, height * magnification_));
    return placed;
}

wxPoint video_frame_ctrl::clamped_pan(const wxPoint& pan, int width, int height,
                                      int magnification) const {
    const wxSize client = GetClientSize();
    const auto axis = [](int at, int size, int room) {
        return size <= room ? 0 : std::clamp(at, room - size, 0);
    };
    return wxPoint(axis(pan.x, width * magnification, client.x),
                   axis(pan.y, height * magnification, client.y));
}

void video_frame_ctrl::zoom_about(int magnification, const wxPoint& anchor) {
    const placement before = place(current_->width, current_->height);
    fit_ = magnification == 0;
    if (!fit_) {
        // The picture point under the anchor, in picture pixels, is put
        // under it again at the new scale, rounded down to a client pixel
        // so that the picture pixel there stays the same.
        const double scale = static_cast<double>(before.picture.width) / current_->width;
        const auto axis = [&](int at, int origin) {
            const double point = (at - origin) / scale;
            return at - static_cast<int>(std::floor(point * magnification));
        };
        magnification_ = magnification;
        pan_ =
            clamped_pan(wxPoint(axis(anchor.x, before.picture.x), axis(anchor.y, before.picture.y)),
                        current_->width, current_->height, magnification);
    }
    Refresh(false);
}

void video_frame_ctrl::zoom_by_step(bool in, const wxPoint& anchor) {
    if (!current_) return;
    int magnification = 0;
    if (in) {
        const placement now = place(current_->width, current_->height);
        if (now.magnification == largest_magnification) return;
        // From Fit the first step above its scale: 1:1 when it shrinks, else 2x.
        magnification = fit_ ? (now.magnification == 0 ? 1 : 2) : magnification_ * 2;
    } else {
        if (fit_) return;
        magnification = magnification_ / 2;  // below 1:1 is Fit
    }
    zoom_about(magnification, anchor);
}

void video_frame_ctrl::reset_zoom() {
    fit_ = false;
    magnification_ = 1;
    pan_ = wxPoint(0, 0);
    drag_start_.reset();
    wheel_rotation_ = 0;
}

void video_frame_ctrl::on_char(wxKeyEvent& event) {
    // Zooming keys zoom about the middle of the part of the picture shown.
    const auto middle_shown = [this] {
        const wxRect shown =
            place(current_->width, current_->height).picture.Intersect(wxRect(GetClientSize()));
        return wxPoint(shown.x + shown.width / 2, shown.y + shown.height / 2);
    };
    switch (event.GetKeyCode()) {
        case '+':
        case WXK_NUMPAD_ADD:
            if (current_) zoom_by_step(true, middle_shown());
            return;
        case '-':
        case WXK_NUMPAD_SUBTRACT:
            if (current_) zoom_by_step(false, middle_shown());
            return;
        case '0':
            fit_ = true;
            Refresh(false);
            return;
        case '1':
            reset_zoom();
            Refresh(false);
            return;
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
        default: event.Skip();
    }
}

void video_frame_ctrl::on_left_down(wxMouseEvent& event) {
    SetFocus();
    if (!current_ || fit_) return;
    drag_start_ = event.GetPosition();
    drag_start_pan_ = place(current_->width, current_->height).picture.GetTopLeft();
    if (!HasCapture()) CaptureMouse();
}

void video_frame_ctrl::on_mouse_motion(wxMouseEvent& event) {
    if (mode_ == compare_mode::split && current_) {
        divider_ = std::clamp(event.GetX(), 0, GetClientSize().x);
        Refresh(false);
    }
    if (right_drag_start_ && !right_dragged_) {
        // A right click that moves is a drag: it pans in the split view.
        const wxPoint moved = event.GetPosition() - *right_drag_start_;
        if (std::abs(moved.x) + std::abs(moved.y) >= 4 && mode_ == compare_mode::split &&
            current_ && !fit_) {
            right_dragged_ = true;
            drag_start_ = right_drag_start_;
            drag_start_pan_ = place(current_->width, current_->height).picture.GetTopLeft();
        }
    }
    if (!drag_start_ || !current_) return;
    const wxPoint pan = drag_start_pan_ + (event.GetPosition() - *drag_start_);
    pan_ = clamped_pan(pan, current_->width, current_->height, magnification_);
    Refresh(false);
}

void video_frame_ctrl::on_left_up(wxMouseEvent&) {
    drag_start_.reset();
    if (HasCapture()) ReleaseMouse();
}

void video_frame_ctrl::on_mouse_capture_lost(wxMouseCaptureLostEvent&) {
    drag_start_.reset();
    right_drag_start_.reset();
}

void video_frame_ctrl::on_right_down(wxMouseEvent& event) {
    SetFocus();
    right_drag_start_ = event.GetPosition();
    right_dragged_ = false;
    if (!HasCapture()) CaptureMouse();
}

void video_frame_ctrl::on_right_up(wxMouseEvent& event) {
    const bool dragged = right_dragged_;
    const bool pressed_here = right_drag_start_.has_value();
    right_drag_start_.reset();
    right_dragged_ = false;
    drag_start_.reset();
    if (HasCapture()) ReleaseMouse();
    if (pressed_here && !dragged) show_context_menu(event.GetPosition());
}

void video_frame_ctrl::on_mouse_wheel(wxMouseEvent& event) {
    if (!current_ || event.GetWheelAxis() != wxMOUSE_WHEEL_VERTICAL) return;
    // A notch is a wheel delta; finer wheels add up to one.
    wheel_rotation_ += event.GetWheelRotation();
    const int delta = std::max(1, event.GetWheelDelta());
    for (; wheel_rotation_ >= delta; wheel_rotation_ -= delta)
        zoom_by_step(true, event.GetPosition());
    for (; wheel_rotation_ <= -delta; wheel_rotation_ += delta)
        zoom_by_step(false, event.GetPosition());
}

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

void video_frame_ctrl::toggle_mode(compare_mode mode) {
    mode_ = mode_ == mode ? compare_mode::whole : mode;
    // The divider starts under the pointer when it is over the view.
    const wxPoint pointer = ScreenToClient(wxGetMousePosition());
    if (mode_ == compare_mode::split && wxRect(GetClientSize()).Contains(pointer))
        divider_ = pointer.x;
    if (current_) pipeline_->set_filter(wanted_filter());
    Refresh(false);
}

void video_frame_ctrl::change_difference_gain(bool more) {
    if (mode_ != compare_mode::difference) return;
    gain_ =
        std::clamp(more ? gain_ * 2 : gain_ / 2, smallest_difference_gain, largest_difference_gain);
    Refresh(false);
}

void video_frame_ctrl::zoom_to(int magnification) {
    if (!current_) return;
    const wxRect shown =
        place(current_->width, current_->height).picture.Intersect(wxRect(GetClientSize()));
    zoom_about(magnification, wxPoint(shown.x + shown.width / 2, shown.y + shown.height / 2));
}

double video_frame_ctrl::repaint_from_scratch() {
    bitmap_ = wxBitmap();
    Refresh(false);
    const auto start = clock_type::now();
    Update();
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

void video_frame_ctrl::toggle_info_line() {
    info_line_ = !info_line_;
    Refresh(false);
}

void video_frame_ctrl::toggle_colour() {
    colour = colour == filter_colour::rgb ? filter_colour::opponent : filter_colour::rgb;
    if (current_) pipeline_->set_filter(wanted_filter());
    Refresh(false);
}

void video_frame_ctrl::toggle_pacing() {
    paced_ = !paced_;
    pace_start_.reset();
    Refresh(false);
}

namespace {

// A number as the sliders show it: at most two decimals, none that are 0.
std::string short_number(double value) {
    std::string text = format_fixed(value, 2);
    if (text.find('.') != std::string::npos) {
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.') text.pop_back();
    }
    return text;
}

// Seconds as minutes, seconds and milliseconds: 1:02.500.
std::string clock_time(double seconds) {
    const auto millis = static_cast<long long>(std::llround(seconds * 1000.0));
    char text[48];
    std::snprintf(text, sizeof text, "%lld:%02lld.%03lld", millis / 60000, millis / 1000 % 60,
                  millis % 1000);
    return text;
}

}  // namespace

wxString video_frame_ctrl::info_line() const {
    if (!current_) return wxString();
    const picture& shown = *current_;
    std::string line = "picture " + std::to_string(shown.index);
    const double at = presentation_time(shown);
    if (std::isfinite(at) && at >= 0.0) line += " at " + clock_time(at);
    line += " | " + std::to_string(shown.width) + "x" + std::to_string(shown.height);
    const placement placed = place(shown.width, shown.height);
    if (placed.magnification == 0) {
        line += " | fit " + format_fixed(100.0 * placed.picture.width / shown.width, 0) + "%";
    } else {
        line += placed.magnification == 1 ? " | 1:1"
                                          : " | " + std::to_string(placed.magnification) + "x";
    }
    switch (mode_) {
        case compare_mode::whole:
            line += show_filtered ? " | whole, filtered" : " | whole, unfiltered";
            break;
        case compare_mode::split: line += " | split"; break;
        case compare_mode::difference: line += " | difference x" + std::to_string(gain_); break;
    }
    line += " | levels " + std::to_string(levels) + ", threshold " + short_number(threshold) +
            ", " + filter_colour_name(colour);
    if (const std::optional<channel_values> noise = noise_estimate()) {
        line += " | noise " + format_fixed((*noise)[0], 1) + "/" + format_fixed((*noise)[1], 1) +
                "/" + format_fixed((*noise)[2], 1);
    }
    line += paced_ ? " | paced by timestamps" : " | unpaced";
    if (current_filtered_ && current_filtered_ != current_) {
        // The filter stage runs the library once for each of the three
        // channels. The device goes last: its name is long, and a line too
        // wide for the view is cut at its end.
        line += " | " + format_fixed(current_filtered_->work_ms / 3.0, 1) + " ms a plane on " +
                current_filtered_->device;
    } else {
        line += " | not filtered";
    }
    return wxString::FromUTF8(line.c_str());
}

std::optional<channel_values> video_frame_ctrl::noise_estimate() const {
    if (!current_) return std::nullopt;
    if (estimated_ != current_) {
        try {
            estimate_ = estimate_noise(current_->rgb.data(), current_->width, current_->height);
        } catch (const std::bad_alloc&) {
            return std::nullopt;  // not said: the line goes without it
        }
        estimated_ = current_;
    }
    return estimate_;
}

void video_frame_ctrl::draw_info_line(wxDC& dc) {
    const wxString line = info_line();
    if (line.empty()) return;
    constexpr int padding = 3;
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

std::optional<picture> video_frame_ctrl::shown_at_full_size() const {
    const paint_sources& shown = bitmap_sources_;
    if (!current_ || !shown.first) return std::nullopt;
    switch (shown.mode) {
        case compare_mode::whole: return *shown.first;
        case compare_mode::difference:
            return difference_picture(*shown.first, *shown.second, bitmap_gain_);
        case compare_mode::split: {
            // The picture column under the divider starts the filtered side.
            picture made = *shown.first;
            const double scale = static_cast<double>(bitmap_picture_.width) / made.width;
            const int column = std::clamp(
                static_cast<int>(std::ceil((bitmap_divider_ - bitmap_picture_.x) / scale)), 0,
                made.width);
            const std::size_t stride = static_cast<std::size_t>(made.width) * 3;
            for (int y = 0; y < made.height; ++y) {
                const std::size_t from = y * stride + static_cast<std::size_t>(column) * 3;
                std::memcpy(made.rgb.data() + from, shown.second->rgb.data() + from,
                            stride - static_cast<std::size_t>(column) * 3);
            }
            return made;
        }
    }
    return std::nullopt;
}

bool video_frame_ctrl::write_png(const picture& written, const boost::filesystem::path& path) {
    namespace fs = boost::filesystem;
    const fs::path partial = path.parent_path() / ("." + path.filename().string() + ".part");
    bool made = false;
    int error = 0;  // the system's reason for a failure, when it gave one
    {
        if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
        const wxLogNull quiet;  // the box below says what went wrong
        std::vector<std::uint8_t> pixels(written.rgb);
        wxImage image(written.width, written.height, pixels.data(), true);
        // Made in memory, so that the calls writing the file say why they fail.
        wxMemoryOutputStream png;
        made = image.IsOk() && image.SaveFile(png, wxBITMAP_TYPE_PNG);
        // The file is named by its bytes, whatever the locale makes of them.
        if (made)
            error =
                write_file(partial, png.GetOutputStreamBuffer()->GetBufferStart(), png.GetLength());
    }
    boost::system::error_code failed;
    if (made && error == 0) {
        fs::rename(partial, path, failed);
        error = failed.value();
    }
    if (!made || error != 0) {
        fs::remove(partial, failed);
        say_could_not("save", path.string(), error);
        return false;
    }
    return true;
}

boost::filesystem::path video_frame_ctrl::default_save_name(const char* kind) const {
    return shown_path_.stem().string() + "-" + std::to_string(current_->index) + "-" + kind +
           ".png";
}

bool video_frame_ctrl::save_shown(const boost::filesystem::path& path) {
    std::optional<picture> shown;
    try {
        shown = shown_at_full_size();
    } catch (const std::bad_alloc&) {
        say_could_not("save", path.string());
        return false;
    }
    return shown && write_png(*shown, path);
}

bool video_frame_ctrl::save_all_three(const boost::filesystem::path& folder) {
    if (!current_) return false;
    const filter_setting setting{levels, threshold, false, colour};
    picture filtered;
    picture difference;
    try {
        filtered = *current_;
        if (current_filtered_ && current_setting_ == setting) {
            filtered.rgb = current_filtered_->rgb;
        } else {
            // Not made for the view: made here, taking the library in turn
            // with the pipeline's filter worker.
            filter_rgb_frame(filtered.rgb.data(), current_->rgb.data(),
                             static_cast<std::uint64_t>(current_->width),
                             static_cast<std::uint64_t>(current_->height), levels, threshold,
                             colour);
        }
        difference = difference_picture(*current_, filtered, gain_);
    } catch (const std::bad_alloc&) {
        say_could_not("save", folder.string());
        return false;
    }
    return write_png(*current_, folder / default_save_name("unfiltered")) &&
           write_png(filtered, folder / default_save_name("filtered")) &&
           write_png(difference, folder / default_save_name("difference"));
}

namespace {

// A name from a file box as the bytes the file system takes.
boost::filesystem::path chosen_path(const wxString& name) {
    return boost::filesystem::path(std::string(name.fn_str()));
}

}  // namespace

void video_frame_ctrl::ask_save_shown() {
    if (!current_ || !bitmap_sources_.first) return;
    const char* kind = bitmap_sources_.mode == compare_mode::split        ? "split"
                       : bitmap_sources_.mode == compare_mode::difference ? "difference"
                       : bitmap_sources_.first == current_                ? "unfiltered"
                                                                          : "filtered";
    wxFileDialog dialog(this, "Save picture", wxString(shown_path_.parent_path().c_str()),
                        wxString(default_save_name(kind).c_str()), "PNG files (*.png)|*.png",
                        wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    const box_keys keys(dialog);
    if (dialog.ShowModal() != wxID_OK) return;
    save_shown(chosen_path(dialog.GetPath()));
}

void video_frame_ctrl::ask_save_all_three() {
    if (!current_) return;
    wxDirDialog dialog(this, "Save the unfiltered, filtered and difference pictures in",
                       wxString(shown_path_.parent_path().c_str()));
    const box_keys keys(dialog);
    if (dialog.ShowModal() != wxID_OK) return;
    const boost::filesystem::path folder = chosen_path(dialog.GetPath());
    std::vector<std::string> existing;
    for (const char* kind : {"unfiltered", "filtered", "difference"}) {
        const boost::filesystem::path name = folder / default_save_name(kind);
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

namespace {

// The context menu's actions, each with its key.
enum menu_action {
    action_fit = wxID_HIGHEST + 100,
    action_one_to_one,
    action_zoom_in,
    action_zoom_out,
    action_split,
    action_difference,
    action_more_gain,
    action_less_gain,
    action_previous,
    action_next,
    action_first,
    action_go_to,
    action_info_line,
    action_pacing,
    action_colour,
    action_save,
    action_save_three,
};

}  // namespace

// Each key is said in its item's text, not made the item's accelerator:
// GTK takes no accelerator without a modifier (Left, s), and the keys are
// the view's own, not the window's.
std::unique_ptr<wxMenu> video_frame_ctrl::context_menu() const {
    auto made = std::make_unique<wxMenu>();
    wxMenu& menu = *made;
    const bool picture = current_ != nullptr;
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
    check(action_split, "Split View (s)", mode_ == compare_mode::split);
    check(action_difference, "Difference View (d)", mode_ == compare_mode::difference);
    add(action_more_gain, "More Difference Gain (])", mode_ == compare_mode::difference);
    add(action_less_gain, "Less Difference Gain ([)", mode_ == compare_mode::difference);
    menu.AppendSeparator();
    add(action_previous, "Previous Picture (Left)");
    add(action_next, "Next Picture (Right)");
    add(action_first, "First Picture (Home)");
    add(action_go_to, "Go to Picture... (g)");
    menu.AppendSeparator();
    check(action_info_line, "Info Line (i)", info_line_);
    check(action_pacing, "Real-Time Pacing (t)", paced_);
    check(action_colour, "Opponent Colours (c)", colour == filter_colour::opponent);
    menu.AppendSeparator();
    add(action_save, "Save Picture... (Ctrl+S)");
    add(action_save_three, "Save All Three...");
    return made;
}

void video_frame_ctrl::show_context_menu(const wxPoint& at) {
    const std::unique_ptr<wxMenu> menu = context_menu();
    PopupMenu(menu.get(), at);
}

void video_frame_ctrl::on_menu(wxCommandEvent& event) {
    switch (event.GetId()) {
        case action_fit: zoom_to(0); return;
        case action_one_to_one:
            reset_zoom();
            Refresh(false);
            return;
        case action_zoom_in:
        case action_zoom_out: {
            if (!current_) return;
            const wxRect shown =
                place(current_->width, current_->height).picture.Intersect(wxRect(GetClientSize()));
            zoom_by_step(event.GetId() == action_zoom_in,
                         wxPoint(shown.x + shown.width / 2, shown.y + shown.height / 2));
            return;
        }
        case action_split: toggle_mode(compare_mode::split); return;
        case action_difference: toggle_mode(compare_mode::difference); return;
        case action_more_gain: change_difference_gain(true); return;
        case action_less_gain: change_difference_gain(false); return;
        case action_previous: step_back(); return;
        case action_next: advance_frame(); return;
        case action_first: go_to_first(); return;
        case action_go_to: ask_go_to(); return;
        case action_info_line: toggle_info_line(); return;
        case action_pacing: toggle_pacing(); return;
        case action_colour: toggle_colour(); return;
        case action_save: ask_save_shown(); return;
        case action_save_three: ask_save_all_three(); return;
        default: event.Skip();
    }
}
