// SPDX-License-Identifier: MIT
#include "view_controller.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>

#include "filter_stage.h"

namespace {

const std::vector<std::uint8_t> no_frame;

// The view filters where the library chooses (a GPU, else its CPU path),
// and the filter library's log, with the filter's speed once a second,
// goes to standard error, which Brisel's console shows.
const filter_stage_options view_filter{TREL_DEVICE_AUTO, TREL_LOG_DEBUG};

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

view_controller::view_controller(view_output& output, picture_pipeline::notifier notify)
    : output_(output) {
    pipeline_.emplace(std::move(notify), picture_pipeline::limits{}, view_filter);
}

view_controller::~view_controller() {
    pipeline_.reset();  // its workers stop before anything they use goes
}

std::optional<filter_setting> view_controller::wanted_filter() const {
    if (!show_filtered_ && mode_ == compare_mode::whole) return std::nullopt;
    return setting_;
}

void view_controller::changed(redraw_when when) {
    pipeline_->set_filter(wanted_filter());
    bool handed_anew = false;
    if (current_) {
        ask_for_rendering();
        // Made here rather than by the paint that draws the line.
        if (info_line_) noise_estimate();
        std::optional<view_frame> ready = ready_frame();
        if (!ready && interim_ && wanted_filter()) ready = frame_with(interim_, interim_setting_);
        if (ready) {
            handed_anew = *ready != handed_;
            if (handed_anew) handed_ = std::move(*ready);
        } else if (!handed_.first) {
            // The first picture, before its rendering: as decoded meanwhile.
            handed_ = view_frame{current_, nullptr, compare_mode::whole, "unfiltered", {}, {}};
            handed_anew = true;
        }
    }
    if (when == redraw_when::always || (when == redraw_when::handed_anew && handed_anew))
        output_.redraw();
}

std::optional<view_frame> view_controller::ready_frame() const {
    if (!current_) return std::nullopt;
    const std::optional<filter_setting> setting = wanted_filter();
    if (!setting) return view_frame{current_, nullptr, compare_mode::whole, "unfiltered", {}, {}};
    if (!current_filtered_ || current_setting_ != *setting) return std::nullopt;
    return frame_with(current_filtered_, current_setting_);
}

std::optional<view_frame> view_controller::frame_with(const picture_ptr& rendering,
                                                      const filter_setting& setting) const {
    // The decoded picture stands in for a rendering that could not be made,
    // and is named for what it is.
    if (rendering == current_)
        return view_frame{current_, nullptr, compare_mode::whole, "unfiltered", {}, {}};
    const std::string gain = "difference x" + std::to_string(gain_);
    if (!setting_b_ || mode_ == compare_mode::whole) {
        switch (mode_) {
            case compare_mode::whole:
                return view_frame{rendering, nullptr, compare_mode::whole, "filtered", {}, {}};
            case compare_mode::split:
                return view_frame{current_, rendering,    compare_mode::split,
                                  "",       "unfiltered", "filtered"};
            case compare_mode::difference:
                return view_frame{current_, rendering, compare_mode::difference, gain, {}, {}};
        }
        return std::nullopt;
    }
    if (!current_b_ || current_b_setting_ != *setting_b_) return std::nullopt;
    const std::string a = "A: " + setting_text(setting);
    const std::string b = "B: " + setting_text(*setting_b_);
    if (mode_ == compare_mode::split)
        return view_frame{rendering, current_b_, compare_mode::split, "", a, b};
    return view_frame{rendering, current_b_, compare_mode::difference, gain + " | " + a + " | " + b,
                      {},        {}};
}

std::string view_controller::setting_text(const filter_setting& setting) {
    std::string text = "levels " + std::to_string(setting.levels) + ", threshold " +
                       short_number(setting.threshold);
    if (setting.colour != filter_colour::rgb)
        text += std::string(", ") + filter_colour_name(setting.colour);
    return text;
}

void view_controller::ask_for_rendering() {
    const std::optional<filter_setting> setting = wanted_filter();
    if (!setting) return;
    if (awaiting_recent_rendering_ && !pending_steps_.empty()) return;
    if (!current_filtered_ || current_setting_ != *setting) {
        picture_ptr made = pipeline_->filtered(current_, *setting);
        if (!made) {
            // Meanwhile the rendering that finished last for a setting asked
            // for before is shown: a slider's drag shows its way.
            const auto latest = pipeline_->latest_rendering(current_);
            if (latest && latest->second != interim_ && latest->first != current_setting_ &&
                (!setting_b_ || latest->first != *setting_b_)) {
                interim_ = latest->second;
                interim_setting_ = latest->first;
            }
            return;
        }
        current_filtered_ = std::move(made);
        current_setting_ = *setting;
        interim_.reset();
        recent_.remember({current_, current_filtered_, current_setting_});
    }
    // B's rendering once A's is made: the pipeline makes one on request at a time.
    if (!setting_b_ || mode_ == compare_mode::whole ||
        (current_b_ && current_b_setting_ == *setting_b_))
        return;
    picture_ptr made_b = *setting_b_ == current_setting_
                             ? current_filtered_
                             : pipeline_->filtered(current_, *setting_b_);
    if (!made_b) return;
    current_b_ = std::move(made_b);
    current_b_setting_ = *setting_b_;
}

void view_controller::painted(double ms) {
    meter_.painted(ms);
}

const std::vector<std::uint8_t>& view_controller::frame_buffer() const {
    return current_ ? current_->rgb : no_frame;
}

bool view_controller::video_open() const {
    return !loading_ && (seeking_ || pipeline_->state() == picture_pipeline::file_state::open);
}

bool view_controller::steps_done() const {
    return !loading_ && !seeking_ && pending_steps_.empty() &&
           pipeline_->state() != picture_pipeline::file_state::opening;
}

void view_controller::pipeline_news() {
    // Until a load or a seek is done, the frame handed stays as it is.
    if (loading_) {
        finish_load();
        return;
    }
    if (seeking_) {
        finish_seek();
        return;
    }
    show_pending_steps();
    changed(redraw_when::handed_anew);  // a rendering may be done
}

void view_controller::load_video(boost::filesystem::path path) {
    loading_name_ = path.generic_string();
    loading_path_ = path;
    loading_ = true;
    seeking_ = false;
    awaiting_recent_rendering_ = false;
    pending_steps_.clear();
    pipeline_->open(path);
}

void view_controller::finish_load() {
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
            output_.could_not_open(loading_name_, reason);
            return;
        }
        case picture_pipeline::file_state::open: break;
    }
    // An open file has its first picture decoded; only its rendering may
    // still be being made.
    const std::optional<rendered_picture> first = pipeline_->take_next();
    if (!first) return;
    loading_ = false;
    shown_path_ = loading_path_;
    recent_.clear();
    frame_width_ = pipeline_->width();
    frame_height_ = pipeline_->height();
    frame_rate_ = pipeline_->frame_rate();
    output_.picture_size_changed(static_cast<int>(frame_width_), static_cast<int>(frame_height_));
    reset_zoom();
    mode_ = compare_mode::whole;
    pace_start_.reset();
    show(*first);
    show_pending_steps();  // steps asked for while it loaded
}

void view_controller::show(const rendered_picture& next, bool recent) {
    current_ = next.decoded;
    current_filtered_ = next.filtered;
    if (next.filtered) current_setting_ = setting_;
    interim_.reset();
    current_b_.reset();
    recent_.remember({current_, current_filtered_, current_setting_});
    // A recent picture costs no decoding, and the pipeline stands where it stood.
    if (!recent) pipeline_next_ = current_->index + 1;
    meter_.picture_shown(current_->width, current_->height, recent ? 0.0 : current_->work_ms,
                         current_filtered_ ? current_filtered_->work_ms : 0.0);
    changed();
    output_.draw_now();
}

void view_controller::show_pending_steps() {
    if (!current_) {
        pending_steps_.clear();  // asked for while a first load failed: no frame to step from
        return;
    }
    while (!pending_steps_.empty() && !seeking_) {
        if (!show_index(target_of(pending_steps_.front()))) return;
        pending_steps_.pop_front();
    }
}

std::int64_t view_controller::target_of(const step_asked& wanted) const {
    switch (wanted.kind) {
        case step::to: return wanted.index;
        case step::next: return current_->index + 1;
        case step::previous: return std::max<std::int64_t>(current_->index - 1, 0);
        case step::first: return 0;
    }
    return current_->index;
}

bool view_controller::show_index(std::int64_t index) {
    if (index == current_->index) {
        output_.redraw();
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
    output_.redraw();
    return true;
}

bool view_controller::show_recent(const recent_pictures::entry& recent) {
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

void view_controller::start_seek(std::int64_t index) {
    seeking_ = true;
    awaiting_recent_rendering_ = false;
    pipeline_next_ = index;
    // In the file open, if it is open (it is not after a failed load).
    if (!pipeline_->seek(index)) pipeline_->open(shown_path_, index);
}

void view_controller::finish_seek() {
    // A seek past the end, or a file that went away meanwhile, leaves the
    // pipeline ended: the steps waiting for it then repaint the frame shown.
    if (pipeline_->state() == picture_pipeline::file_state::opening || pipeline_->seeking()) return;
    seeking_ = false;
    show_pending_steps();
}

void view_controller::ask_for(step_asked wanted) {
    if (!current_ && !loading_) return;
    pace_start_.reset();
    pending_steps_.push_back(wanted);
    if (!loading_) show_pending_steps();
}

void view_controller::advance_frame() {
    ask_for({step::next});
}

void view_controller::step_back() {
    ask_for({step::previous});
}

void view_controller::go_to_first() {
    ask_for({step::first});
}

void view_controller::go_to(std::int64_t index) {
    ask_for({step::to, std::max<std::int64_t>(index, 0)});
}

std::optional<std::int64_t> view_controller::index_at_time(double seconds) const {
    if (!(seconds >= 0.0)) return std::nullopt;
    const std::vector<std::int64_t> stamps = pipeline_->picture_timestamps();
    const video_decoder::rational base = pipeline_->time_base();
    if (!stamps.empty() && base.num > 0 && base.den > 0) {
        // The same margin as below: a time typed at a picture's start is that picture's.
        const double unit = static_cast<double>(base.num) / base.den;
        const auto first_at = std::find_if(stamps.begin(), stamps.end(), [&](std::int64_t pts) {
            return static_cast<double>(pts - stamps.front()) * unit >= seconds - 1e-6;
        });
        return static_cast<std::int64_t>(first_at - stamps.begin());
    }
    if (!(frame_rate_ > 0.0)) return std::nullopt;
    // A little over, so that a time typed at a picture's start is that
    // picture's despite rounding (0.36 s at 25 a second: picture 9).
    const double index = std::floor(seconds * frame_rate_ + 1e-6);
    if (index > 9e15) return std::nullopt;
    return static_cast<std::int64_t>(index);
}

void view_controller::limit_recent_pictures(std::size_t pictures, std::size_t bytes) {
    recent_.set_limits(pictures, bytes);
}

void view_controller::play_tick() {
    if (current_ && !loading_ && !seeking_ && pending_steps_.empty() && !at_end()) {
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

bool view_controller::at_end() const {
    if (loading_ || seeking_ || !pending_steps_.empty()) return false;
    // A picture after the one shown is kept, or is a seek away.
    if (current_ && (current_->index + 1 != pipeline_next_ || recent_.find(current_->index + 1)))
        return false;
    return pipeline_->ended();
}

void view_controller::restart_playback_meter() {
    meter_.restart(clock_type::now());
    pace_start_.reset();
}

double view_controller::presentation_time(const picture& shown) const {
    if (std::isfinite(shown.seconds)) return shown.seconds;
    if (frame_rate_ > 0.0) return static_cast<double>(shown.index) / frame_rate_;
    return std::numeric_limits<double>::quiet_NaN();
}

bool view_controller::due(const picture& next) {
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

void view_controller::set_show_filtered(bool filtered) {
    show_filtered_ = filtered;
    changed(redraw_when::asked);
}

void view_controller::toggle_rendering() {
    show_filtered_ = !show_filtered_;
    changed();
}

void view_controller::set_levels(std::int32_t levels) {
    setting_.levels = levels;
    changed(redraw_when::asked);
}

void view_controller::set_threshold(float threshold) {
    setting_.threshold = threshold;
    changed(redraw_when::asked);
}

void view_controller::toggle_colour() {
    setting_.colour =
        setting_.colour == filter_colour::rgb ? filter_colour::opponent : filter_colour::rgb;
    changed();
}

void view_controller::toggle_mode(compare_mode mode) {
    mode_ = mode_ == mode ? compare_mode::whole : mode;
    // The divider starts under the pointer when it is over the area.
    if (const std::optional<wxPoint> pointer = output_.pointer();
        pointer && mode_ == compare_mode::split)
        divider_ = pointer->x;
    changed();
}

void view_controller::change_difference_gain(bool more) {
    if (mode_ != compare_mode::difference) return;
    gain_ =
        std::clamp(more ? gain_ * 2 : gain_ / 2, smallest_difference_gain, largest_difference_gain);
    changed();
}

int view_controller::divider() const {
    const int width = output_.area_size().x;
    return divider_ < 0 || divider_ > width ? width / 2 : divider_;
}

view_placement view_controller::place(int width, int height) const {
    const wxSize area = output_.area_size();
    view_placement placed;
    if (fit_) {
        const double scale = std::min(
            {1.0, static_cast<double>(area.x) / width, static_cast<double>(area.y) / height});
        if (scale >= 1.0) {
            placed.picture = wxRect(0, 0, width, height);
        } else {
            placed.magnification = 0;
            placed.picture = wxRect(0, 0, std::max(1, static_cast<int>(std::lround(width * scale))),
                                    std::max(1, static_cast<int>(std::lround(height * scale))));
        }
        placed.picture.SetPosition(
            wxPoint((area.x - placed.picture.width) / 2, (area.y - placed.picture.height) / 2));
        return placed;
    }
    placed.magnification = magnification_;
    placed.picture = wxRect(clamped_pan(pan_, width, height, magnification_),
                            wxSize(width * magnification_, height * magnification_));
    return placed;
}

wxPoint view_controller::middle_shown() const {
    const wxRect shown =
        place(current_->width, current_->height).picture.Intersect(wxRect(output_.area_size()));
    return wxPoint(shown.x + shown.width / 2, shown.y + shown.height / 2);
}

wxPoint view_controller::clamped_pan(const wxPoint& pan, int width, int height,
                                     int magnification) const {
    const wxSize area = output_.area_size();
    const auto axis = [](int at, int size, int room) {
        return size <= room ? 0 : std::clamp(at, room - size, 0);
    };
    return wxPoint(axis(pan.x, width * magnification, area.x),
                   axis(pan.y, height * magnification, area.y));
}

void view_controller::zoom_about(int magnification, const wxPoint& anchor) {
    const view_placement before = place(current_->width, current_->height);
    fit_ = magnification == 0;
    if (!fit_) {
        // The picture point under the anchor, in picture pixels, is put
        // under it again at the new scale, rounded down to an area pixel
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
    changed();
}

void view_controller::zoom_by_step(bool in) {
    if (current_) zoom_by_step(in, middle_shown());
}

void view_controller::zoom_by_step(bool in, const wxPoint& anchor) {
    if (!current_) return;
    int magnification = 0;
    if (in) {
        const view_placement now = place(current_->width, current_->height);
        if (now.magnification == largest_magnification) return;
        // From Fit the first step above its scale: 1:1 when it shrinks, else 2x.
        magnification = fit_ ? (now.magnification == 0 ? 1 : 2) : magnification_ * 2;
    } else {
        if (fit_) return;
        magnification = magnification_ / 2;  // below 1:1 is Fit
    }
    zoom_about(magnification, anchor);
}

void view_controller::zoom_to(int magnification) {
    if (current_) zoom_about(magnification, middle_shown());
}

void view_controller::fit() {
    fit_ = true;
    changed();
}

void view_controller::actual_size() {
    reset_zoom();
    changed();
}

void view_controller::reset_zoom() {
    fit_ = false;
    magnification_ = 1;
    pan_ = wxPoint(0, 0);
    drag_start_.reset();
    wheel_rotation_ = 0;
}

bool view_controller::left_pressed(const wxPoint& at) {
    if (!current_ || fit_) return false;
    drag_start_ = at;
    drag_start_pan_ = place(current_->width, current_->height).picture.GetTopLeft();
    return true;
}

void view_controller::pointer_moved(const wxPoint& at) {
    if (mode_ == compare_mode::split && current_) {
        divider_ = std::clamp(at.x, 0, output_.area_size().x);
        changed();
    }
    if (right_drag_start_ && !right_dragged_) {
        // A right click that moves is a drag: it pans in the split view.
        const wxPoint moved = at - *right_drag_start_;
        if (std::abs(moved.x) + std::abs(moved.y) >= 4 && mode_ == compare_mode::split &&
            current_ && !fit_) {
            right_dragged_ = true;
            drag_start_ = right_drag_start_;
            drag_start_pan_ = place(current_->width, current_->height).picture.GetTopLeft();
        }
    }
    if (!drag_start_ || !current_) return;
    const wxPoint pan = drag_start_pan_ + (at - *drag_start_);
    pan_ = clamped_pan(pan, current_->width, current_->height, magnification_);
    changed();
}

void view_controller::left_released() {
    drag_start_.reset();
}

void view_controller::capture_lost() {
    drag_start_.reset();
    right_drag_start_.reset();
}

void view_controller::right_pressed(const wxPoint& at) {
    right_drag_start_ = at;
    right_dragged_ = false;
}

bool view_controller::right_released() {
    const bool dragged = right_dragged_;
    const bool pressed_here = right_drag_start_.has_value();
    right_drag_start_.reset();
    right_dragged_ = false;
    drag_start_.reset();
    return pressed_here && !dragged;
}

void view_controller::wheel_turned(int rotation, int delta, const wxPoint& at) {
    if (!current_) return;
    // A notch is a wheel delta; finer wheels add up to one.
    wheel_rotation_ += rotation;
    delta = std::max(1, delta);
    for (; wheel_rotation_ >= delta; wheel_rotation_ -= delta) zoom_by_step(true, at);
    for (; wheel_rotation_ <= -delta; wheel_rotation_ += delta) zoom_by_step(false, at);
}

void view_controller::toggle_info_line() {
    info_line_ = !info_line_;
    changed();
}

void view_controller::toggle_setting_b() {
    if (setting_b_) {
        setting_b_.reset();
        current_b_.reset();
    } else {
        setting_b_ = setting_;
    }
    changed();
}

void view_controller::swap_settings() {
    if (!setting_b_) return;
    std::swap(setting_, *setting_b_);
    // Each rendering made goes with its setting.
    std::swap(current_filtered_, current_b_);
    std::swap(current_setting_, current_b_setting_);
    interim_.reset();
    output_.setting_changed();
    changed();
}

void view_controller::toggle_key_overlay() {
    key_overlay_ = !key_overlay_;
    changed();
}

void view_controller::hide_key_overlay() {
    key_overlay_ = false;
    changed();
}

std::vector<std::string> view_controller::status(bool playing) const {
    std::vector<std::string> fields(status_field_count);
    if (playing) {
        const std::optional<double> rate = meter_.rate();
        fields[status_rate] = rate ? format_fixed(*rate, 1) + " pictures a second" : "playing";
    } else {
        fields[status_rate] = "stopped";
    }
    if (!current_ || !handed_.first) return fields;
    const picture& shown = *current_;
    fields[status_file] = shown_path_.filename().string();
    std::string at = "picture " + std::to_string(shown.index);
    if (const std::int64_t count = pipeline_->picture_count(); count > 0)
        at += " of " + std::to_string(count);
    if (const double seconds = presentation_time(shown); std::isfinite(seconds) && seconds >= 0.0)
        at += " at " + clock_time(seconds);
    fields[status_picture] = at;
    const bool compared_b = setting_b_ && handed_.mode != compare_mode::whole && handed_.second;
    switch (handed_.mode) {
        case compare_mode::whole: fields[status_rendering] = handed_.caption; break;
        case compare_mode::split: fields[status_rendering] = "split"; break;
        case compare_mode::difference:
            fields[status_rendering] = "difference x" + std::to_string(gain_);
            break;
    }
    if (compared_b) fields[status_rendering] += " (A/B)";
    fields[status_setting] = "levels " + std::to_string(setting_.levels) + ", threshold " +
                             short_number(setting_.threshold) + ", " +
                             filter_colour_name(setting_.colour);
    const picture_ptr& filtered = handed_.second ? handed_.second : handed_.first;
    fields[status_filter] = filtered != current_ ? format_fixed(filtered->work_ms, 1) +
                                                       " ms a picture on " + filtered->device
                                                 : "not filtered";
    const std::optional<view_frame> ready = ready_frame();
    if (!ready || *ready != handed_) fields[status_pending] = "pending";
    if (const std::optional<wxPoint> pointer = output_.pointer()) {
        const picture& drawn = *handed_.first;
        const view_placement placed = place(drawn.width, drawn.height);
        if (placed.picture.Contains(*pointer)) {
            const int x =
                static_cast<int>(static_cast<std::int64_t>(pointer->x - placed.picture.x) *
                                 drawn.width / placed.picture.width);
            const int y =
                static_cast<int>(static_cast<std::int64_t>(pointer->y - placed.picture.y) *
                                 drawn.height / placed.picture.height);
            // The renderings on screen: both of those compared.
            std::vector<const picture*> renderings = {handed_.first.get()};
            if (handed_.second) renderings.push_back(handed_.second.get());
            std::string readout = "x " + std::to_string(x) + ", y " + std::to_string(y) + ":";
            for (std::size_t i = 0; i < renderings.size(); ++i) {
                const std::uint8_t* rgb =
                    renderings[i]->rgb.data() +
                    (static_cast<std::size_t>(y) * renderings[i]->width + x) * 3;
                readout += (i ? " | " : " ") + std::to_string(rgb[0]) + " " +
                           std::to_string(rgb[1]) + " " + std::to_string(rgb[2]);
            }
            fields[status_pixel] = readout;
        }
    }
    return fields;
}

void view_controller::toggle_pacing() {
    paced_ = !paced_;
    pace_start_.reset();
    changed();
}

std::string view_controller::info_line() const {
    if (!current_) return std::string();
    const picture& shown = *current_;
    std::string line = "picture " + std::to_string(shown.index);
    const double at = presentation_time(shown);
    if (std::isfinite(at) && at >= 0.0) line += " at " + clock_time(at);
    line += " | " + std::to_string(shown.width) + "x" + std::to_string(shown.height);
    const view_placement placed = place(shown.width, shown.height);
    if (placed.magnification == 0) {
        line += " | fit " + format_fixed(100.0 * placed.picture.width / shown.width, 0) + "%";
    } else {
        line += placed.magnification == 1 ? " | 1:1"
                                          : " | " + std::to_string(placed.magnification) + "x";
    }
    switch (mode_) {
        case compare_mode::whole:
            line += show_filtered_ ? " | whole, filtered" : " | whole, unfiltered";
            break;
        case compare_mode::split: line += " | split"; break;
        case compare_mode::difference: line += " | difference x" + std::to_string(gain_); break;
    }
    line += " | levels " + std::to_string(setting_.levels) + ", threshold " +
            short_number(setting_.threshold) + ", " + filter_colour_name(setting_.colour);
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
    return line;
}

std::optional<channel_values> view_controller::noise_estimate() const {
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

std::optional<view_controller::three_renderings> view_controller::renderings_to_save() const {
    if (!current_) return std::nullopt;
    three_renderings made{current_, *current_, {}};
    if (current_filtered_ && current_setting_ == setting_) {
        made.filtered.rgb = current_filtered_->rgb;
    } else {
        // Not made for the view: made here, in a context of its own on the
        // pipeline's device, so that it is the rendering the view would
        // show.
        filter_rgb_frame(made.filtered.rgb.data(), current_->rgb.data(),
                         static_cast<std::uint64_t>(current_->width),
                         static_cast<std::uint64_t>(current_->height), setting_.levels,
                         setting_.threshold, setting_.colour, view_filter);
    }
    made.difference = difference_picture(*current_, made.filtered, gain_);
    return made;
}

boost::filesystem::path view_controller::save_name(const char* kind) const {
    return shown_path_.stem().string() + "-" + std::to_string(current_->index) + "-" + kind +
           ".png";
}
