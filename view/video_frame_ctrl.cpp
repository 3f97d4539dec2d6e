#include "video_frame_ctrl.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <locale>
#include <mutex>
#include <sstream>

#include <wx/dcclient.h>
#include <wx/eventfilter.h>
#include <wx/image.h>
#include <wx/msgdlg.h>
#include <wx/region.h>
#include <wx/textdlg.h>

#include "filter_stage.h"
#include "trel.h"

wxIMPLEMENT_DYNAMIC_CLASS(video_frame_ctrl, wxControl);

wxBEGIN_EVENT_TABLE(video_frame_ctrl, wxControl) EVT_PAINT(video_frame_ctrl::on_paint)
    EVT_SIZE(video_frame_ctrl::on_size) EVT_ERASE_BACKGROUND(video_frame_ctrl::on_erase_background)
        EVT_MOTION(video_frame_ctrl::on_mouse_motion) EVT_CHAR(video_frame_ctrl::on_char)
            EVT_KEY_DOWN(video_frame_ctrl::on_key_down)
                EVT_LEFT_DOWN(video_frame_ctrl::on_left_down)
                    EVT_LEFT_UP(video_frame_ctrl::on_left_up)
                        EVT_MOUSEWHEEL(video_frame_ctrl::on_mouse_wheel)
                            EVT_MOUSE_CAPTURE_LOST(video_frame_ctrl::on_mouse_capture_lost)
                                EVT_THREAD(wxID_ANY, video_frame_ctrl::on_pipeline_news)
                                    wxEND_EVENT_TABLE()

                                        namespace {
    using clock_type = std::chrono::steady_clock;

    // Draws `caption` centred at the bottom edge of the client area: white
    // where it lies over `picture`, black elsewhere (over the margins), so
    // that it can be read on either.
    void draw_caption(wxDC & dc, const wxSize& client, const wxString& caption,
                      const wxRect& picture) {
        wxCoord text_width = 0;
        wxCoord text_height = 0;
        dc.GetTextExtent(caption, &text_width, &text_height);
        const wxPoint at(client.x / 2 - text_width / 2, client.y - text_height);
        const wxRect box(at, wxSize(text_width, text_height));
        const wxRect over = box.Intersect(picture);
        wxRegion margin(box);
        if (!over.IsEmpty()) margin.Subtract(over);
        if (!margin.IsEmpty()) {
            wxDCClipper clip(dc, margin);
            dc.SetTextForeground(*wxBLACK);
            dc.DrawText(caption, at);
        }
        if (!over.IsEmpty()) {
            wxDCClipper clip(dc, over);
            dc.SetTextForeground(*wxWHITE);
            dc.DrawText(caption, at);
        }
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

    // The client pixels `shown` of `source` magnified `magnification`
    // times with its top-left corner at `origin`, each picture pixel a
    // block of client pixels.
    wxImage magnified_part(const picture& source, int magnification, const wxPoint& origin,
                           const wxRect& shown) {
        wxImage image(shown.width, shown.height, false);
        if (!image.IsOk()) return image;
        unsigned char* out = image.GetData();
        const std::size_t stride = static_cast<std::size_t>(source.width) * 3;
        const int first_column = (shown.x - origin.x) / magnification;
        std::vector<std::size_t> columns(static_cast<std::size_t>(shown.width));
        for (int x = 0; x < shown.width; ++x)
            columns[x] = static_cast<std::size_t>((shown.x + x - origin.x) / magnification) * 3;
        for (int y = 0; y < shown.height; ++y) {
            const std::uint8_t* row =
                source.rgb.data() +
                static_cast<std::size_t>((shown.y + y - origin.y) / magnification) * stride;
            if (magnification == 1) {
                std::memcpy(out, row + static_cast<std::size_t>(first_column) * 3,
                            static_cast<std::size_t>(shown.width) * 3);
                out += static_cast<std::size_t>(shown.width) * 3;
                continue;
            }
            for (int x = 0; x < shown.width; ++x, out += 3) std::memcpy(out, row + columns[x], 3);
        }
        return image;
    }

    // How the source pixels `first` onwards make up one pixel of a box
    // downscale: each weighs the share of the pixel's span it covers.
    struct box_span {
        int first = 0;
        std::vector<float> weights;
    };
    std::vector<box_span> box_spans(int source, int size) {
        std::vector<box_span> spans(static_cast<std::size_t>(size));
        const double step = static_cast<double>(source) / size;
        for (int i = 0; i < size; ++i) {
            const double low = i * step;
            const double high = std::min<double>(source, (i + 1) * step);
            box_span& span = spans[i];
            span.first = static_cast<int>(low);
            for (int k = span.first; k < high; ++k) {
                const double covered = std::min<double>(high, k + 1) - std::max<double>(low, k);
                span.weights.push_back(static_cast<float>(covered / step));
            }
        }
        return spans;
    }

    // `source` shrunk to `size` by area averaging: each pixel the mean of
    // the source pixels its span covers, weighed by how much of each.
    wxImage shrunk(const picture& source, const wxSize& size) {
        wxImage image(size.x, size.y, false);
        if (!image.IsOk()) return image;
        const std::vector<box_span> columns = box_spans(source.width, size.x);
        const std::vector<box_span> rows = box_spans(source.height, size.y);
        const std::size_t stride = static_cast<std::size_t>(source.width) * 3;
        std::vector<float> sum(stride);
        unsigned char* out = image.GetData();
        for (const box_span& row : rows) {
            float* const across = sum.data();
            std::fill(across, across + stride, 0.0f);
            for (std::size_t k = 0; k < row.weights.size(); ++k) {
                const std::uint8_t* const in = source.rgb.data() + (row.first + k) * stride;
                const float weight = row.weights[k];
                for (std::size_t i = 0; i < stride; ++i) across[i] += weight * in[i];
            }
            for (const box_span& column : columns) {
                float pixel[3] = {0.0f, 0.0f, 0.0f};
                for (std::size_t k = 0; k < column.weights.size(); ++k) {
                    const float* in = &sum[(column.first + k) * 3];
                    for (int c = 0; c < 3; ++c) pixel[c] += column.weights[k] * in[c];
                }
                for (int c = 0; c < 3; ++c)
                    *out++ = static_cast<unsigned char>(std::min(255.0f, pixel[c] + 0.5f));
            }
        }
        return image;
    }

    // The zoom steps through 1:1, 2x, 4x, 8x and this, 16x.
    constexpr int largest_magnification = 16;

    const std::vector<std::uint8_t> no_frame;

    // The application's key filter takes Return and Escape for the whole
    // program; while `box` is up, this filter (called before it) makes them
    // press the box's OK and Cancel, as in any other box.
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
    if (!show_filtered) return std::nullopt;
    return filter_setting{levels, threshold};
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
    if (!show_filtered) return bitmap_source_ == current_;
    return current_filtered_ && current_setting_ == filter_setting{levels, threshold} &&
           bitmap_source_ == current_filtered_;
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
        case picture_pipeline::file_state::failed:
            loading_ = false;
            // The video shown before plays on from its frame: its file is
            // opened again from the picture after the one shown.
            if (current_) {
                start_seek(current_->index + 1);
            } else {
                pending_steps_.clear();
            }
            wxMessageBox(wxString::Format("Could not open: %s", display_name(loading_name_)),
                         "Message", wxOK | wxCENTRE, nullptr, -1, -1);
            return;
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
    show(*first);
    show_pending_steps();  // steps asked for while it loaded
}

void video_frame_ctrl::show(const rendered_picture& next, bool recent) {
    current_ = next.decoded;
    current_filtered_ = next.filtered;
    if (next.filtered) current_setting_ = filter_setting{levels, threshold};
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
    pipeline_->open(shown_path_, index);
}

void video_frame_ctrl::finish_seek() {
    // A seek past the end, or a file that went away meanwhile, leaves the
    // pipeline ended: the steps waiting for it then repaint the frame shown.
    if (pipeline_->state() == picture_pipeline::file_state::opening) return;
    seeking_ = false;
    show_pending_steps();
}

void video_frame_ctrl::ask_for(step_asked wanted) {
    if (!current_ && !loading_) return;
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
        show_index(current_->index + 1);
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

picture_ptr video_frame_ctrl::rendering_to_show() {
    if (!show_filtered) return current_;
    const filter_setting setting{levels, threshold};
    if (!current_filtered_ || current_setting_ != setting) {
        if (awaiting_recent_rendering_ && !pending_steps_.empty()) return nullptr;
        picture_ptr made = pipeline_->filtered(current_, setting);
        if (!made) return nullptr;
        current_filtered_ = std::move(made);
        current_setting_ = setting;
        recent_.remember({current_, current_filtered_, current_setting_});
    }
    return current_filtered_;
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
    // The bitmap is made once for each rendering, placement and part in
    // view; while a new rendering is being made the last one stays, with
    // its own caption.
    picture_ptr source = rendering_to_show();
    if (source) {
        // The decoded picture stands in for a rendering that could not be
        // made, and is named for what it is.
        bitmap_caption_ = source == current_ ? "unfiltered" : "filtered";
    } else if (bitmap_source_) {
        source = bitmap_source_;
    } else {
        source = current_;
        bitmap_caption_ = "unfiltered";
    }
    const placement placed = place(source->width, source->height);
    const wxRect shown = placed.picture.Intersect(wxRect(client));
    const auto start = clock_type::now();
    bool made = false;
    if (source != bitmap_source_ || !bitmap_.IsOk() || placed.picture != bitmap_picture_ ||
        shown != bitmap_shown_) {
        wxImage image;
        if (!shown.IsEmpty()) {
            image = placed.magnification > 0 ? magnified_part(*source, placed.magnification,
                                                              placed.picture.GetTopLeft(), shown)
                                             : shrunk(*source, placed.picture.GetSize());
        }
        // Without memory for the image nothing is drawn.
        bitmap_ = image.IsOk() ? wxBitmap(image, -1) : wxBitmap();
        bitmap_source_ = std::move(source);
        bitmap_picture_ = placed.picture;
        bitmap_shown_ = shown;
        made = true;
    }
    if (bitmap_.IsOk()) dc.DrawBitmap(bitmap_, bitmap_shown_.GetTopLeft(), true);
    fill_margins(dc, bitmap_picture_);
    draw_caption(dc, client, bitmap_caption_, bitmap_shown_);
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
    event.Skip();
}
