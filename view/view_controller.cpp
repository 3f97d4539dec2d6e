// SPDX-License-Identifier: MIT
#include "view_controller.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>

#include "filter_stage.h"
#include "noise_model_file.h"

namespace {

// Runs a video view: it decides which picture of the file is on screen, which rendering of it is
// painted, and what the text around it says. A change of setting, zoom or mode is stored and goes
// through changed(), which asks the workers for what is lacking and puts the frame to paint in
// handed_. Finished work comes back through pipeline_news(), which carries on a load, a seek or
// waiting steps before it looks at renderings. Renderings are kept with the setting they were made
// for, and count as current while the two agree. Steps wait in pending_steps_ until their picture
// can be shown.
const std::vector<std::uint8_t> no_frame;

// The view filters where the library chooses (a GPU, else its CPU path)
// unless told a device (use_filter_device), and the filter library's log,
// with the filter's speed once a second, goes to standard error, which
// Brisel's console shows.
constexpr filter_stage_options view_filter{TREL_DEVICE_AUTO, TREL_LOG_DEBUG, 0};

// A number as the sliders show it: at most two decimals, none that are 0.
std::string short_number(double value) {
    // The zeros go first and then a bare point: "1.20" becomes "1.2", and "10.00" becomes "10."
    // and then "10". The erase stops at the point, so zeros of the whole number stay.
    std::string text = format_fixed(value, 2);
    if (text.find('.') != std::string::npos) {
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.') text.pop_back();
    }
    return text;
}

// With a noise model, the threshold (the slider) over this is its scale.
constexpr float model_slider_scale = 10.0f;

// How the setting takes the noise: "threshold 10", "noise auto x1.2",
// "noise model x1".
std::string noise_text(const filter_setting& setting) {
    // Tested before noise_model, because an estimated setting holds a model there too once its
    // estimate has come, and holds none while it waits. Either way it is named auto.
    if (setting.estimated_model) return "noise auto x" + short_number(setting.noise_scale);
    if (setting.noise_model) return "noise model x" + short_number(setting.noise_scale);
    return "threshold " + short_number(setting.threshold);
}

// A noise model for the line of facts: "model R 2.1/3.0/4.2, G ..., B ...,
// white" (each channel's deviation at dark, mid and bright), or brief
// "model 3.0/3.1/2.9 white" (the mid ones); "correlated in Y" and so on
// for channels whose noise is not white.
std::string model_text(const trel_noise_model& model, bool brief) {
    static const char* const rgb_names[3] = {"R", "G", "B"};
    static const char* const opponent_names[3] = {"Y", "RB", "GM"};
    const char* const* names = model.colour == TREL_COLOUR_OPPONENT ? opponent_names : rgb_names;
    std::string text = "model ";
    std::string correlated;
    for (int c = 0; c < 3; ++c) {
        if (brief) {
            // The middle of the noise levels stands for the channel in the brief form, and the
            // channel names are left out to save width.
            text += (c ? "/" : "") + format_fixed(model.sigma[c][TREL_NOISE_LEVELS / 2], 1);
        } else {
            text += std::string(c ? ", " : "") + names[c] + " ";
            for (int level = 0; level < TREL_NOISE_LEVELS; ++level)
                text += (level ? "/" : "") + format_fixed(model.sigma[c][level], 1);
        }
        if (!noise_looks_white(model, c))
            correlated += std::string(correlated.empty() ? "" : ", ") + names[c];
    }
    text += brief ? " " : ", ";
    text += correlated.empty() ? "white" : "correlated in " + correlated;
    return text;
}

// Seconds as minutes, seconds and milliseconds: 1:02.500.
std::string clock_time(double seconds) {
    // Rounded to whole milliseconds before it is split, so that a carry reaches the seconds and
    // minutes: 59.9996 s is 60000 ms and reads 1:00.000. Minutes run on past 60, so an hour reads
    // 60:00.000. Both callers pass finite times of at least 0.
    const auto millis = static_cast<long long>(std::llround(seconds * 1000.0));
    char text[48];
    std::snprintf(text, sizeof text, "%lld:%02lld.%03lld", millis / 60000, millis / 1000 % 60,
                  millis % 1000);
    return text;
}

}  // namespace

std::size_t recent_pictures::bytes_of(const entry& e) {
    // The filtered pointer may be the decoded picture itself, when a rendering could not be made,
    // and is then counted once. The same sum is added when an entry comes and taken off when it
    // goes, so a kept entry must not be altered in between or bytes_ drifts.
    std::size_t bytes = e.decoded->rgb.size();
    if (e.filtered && e.filtered != e.decoded) bytes += e.filtered->rgb.size();
    return bytes;
}

void recent_pictures::trim() {
    // Drops from the front, where the oldest are, until both limits hold. A single picture larger
    // than max_bytes_ goes as well, so what was just remembered is not sure to be found again.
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

// Keeps one entry for an index: an older one is taken out with its bytes and the new one goes in
// at the newest end. Showing a picture again therefore also saves it from being the next dropped.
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

// The pointer is into entries_ and is good until that entry is removed, which remember(),
// set_limits() and clear() can do. Looking a picture up does not make it newer; showing it does,
// through remember(). Null when the index is not kept.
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

// The notifier is kept as well as passed on, because the reference, quality and compare workers
// are made later, and the pipeline may be made again, all with the same one.
view_controller::view_controller(view_output& output, picture_pipeline::notifier notify)
    : output_(output), notify_(std::move(notify)), filter_(view_filter) {
    pipeline_.emplace(notify_, picture_pipeline::limits{}, filter_);
    noise_worker_.emplace(notify_);
}

// The new pipeline has no file open and knows nothing of a noise given to the old one, so this
// belongs before load_video() and set_noise(). Asking for the device already in use leaves the
// pipeline as it is.
void view_controller::use_filter_device(std::int32_t device) {
    if (device == filter_.device) return;
    filter_.device = device;
    pipeline_.reset();  // its workers stop before the new one's start
    pipeline_.emplace(notify_, picture_pipeline::limits{}, filter_);
}

view_controller::~view_controller() {
    noise_worker_.reset();
    quality_.reset();
    reference_.reset();
    compare_.reset();
    pipeline_.reset();  // its workers stop before anything they use goes
}

// The setting the pipeline should filter with, or nothing when pictures are wanted as decoded.
// Split and difference views need the filtered rendering even with show_filtered_ off, since they
// set it against the unfiltered one. With a compared file the other side is that file, so
// show_filtered_ alone decides.
std::optional<filter_setting> view_controller::wanted_filter() const {
    // Against a reference both renderings are measured, shown or not.
    if (quality_) return setting_;
    if (compare_) return show_filtered_ ? std::optional(setting_) : std::nullopt;
    if (!show_filtered_ && mode_ == compare_mode::whole) return std::nullopt;
    return setting_;
}

// Stores the path and makes the workers; the file is opened by open_companions() when a video has
// loaded. Called again, it changes the path and keeps the workers it has.
void view_controller::set_reference(boost::filesystem::path clean) {
    reference_path_ = std::move(clean);
    if (!reference_) reference_.emplace(notify_);
    if (!quality_) quality_.emplace(notify_);
}

bool view_controller::set_noise(std::optional<gaussian_noise> noise) {
    return pipeline_->set_noise(noise);
}

// The compared file takes the place of B, so a B setting and its rendering are dropped here.
// toggle_setting_b() refuses a new one for as long as compare_ is there.
void view_controller::set_compare(boost::filesystem::path other) {
    compare_path_ = std::move(other);
    if (!compare_) compare_.emplace(notify_);
    setting_b_.reset();
    current_b_.reset();
}

// An idle worker is not enough: its results must also have been taken by take_measures(), which
// empties measures_asked_. Without a reference there is nothing to measure and this is true.
bool view_controller::measures_done() const {
    return !quality_ || (quality_->idle() && measures_asked_.empty());
}

// Finds the picture of the reference and of the compared file that belongs to the same time as
// current_, which must be set. Timestamps are fetched again on later calls for as long as they
// come back empty, so a companion that opens slowly is picked up once it has them.
void view_controller::update_companions() {
    if (own_stamps_.empty()) own_stamps_ = pipeline_->picture_timestamps();
    const auto follow = [&](companion_pictures& other, std::vector<std::int64_t>& stamps,
                            picture_ptr& shown, bool& ended) {
        if (stamps.empty()) stamps = other.timestamps();
        const std::int64_t index =
            companion_index(current_->index, own_stamps_, pipeline_->time_base(), stamps,
                            other.time_base(), other.picture_count());
        // None until the picture of this time comes: one of another time
        // would put what is compared and measured out of step.
        shown = index < 0 ? nullptr : other.picture_at(index);
        // Ended is kept apart from a picture that has yet to come: playback and the captions wait
        // for the latter and go on without the former.
        ended = index < 0 || other.ended_before(index);
    };
    if (reference_) follow(*reference_, reference_stamps_, current_reference_, reference_ended_);
    if (compare_) follow(*compare_, other_stamps_, current_other_, other_ended_);
}

// Brings everything into line with the state as it is now. The order matters: companions are found
// before measures are asked for, because a measure needs the reference and perhaps the other
// file's picture, and the rendering is fetched before both the measures and the frame that use it.
// When nothing complete is ready, handed_ stays as it was and the view keeps its last frame. With
// redraw_when::asked nothing is redrawn from here.
void view_controller::changed(redraw_when when) {
    pipeline_->set_filter(wanted_filter());
    bool handed_anew = false;
    if (current_) {
        update_companions();
        ask_for_rendering();
        ask_for_measures();
        // Made here rather than by the paint that draws the line.
        if (info_line_) noise_estimate();
        ask_for_noise_model();
        std::optional<view_frame> ready = ready_frame();
        // A rendering for a setting passed through on the way is shown while the wanted one is
        // made, labelled with its own setting. With a B setting in a split or difference view,
        // frame_with() still holds out for B's rendering.
        if (!ready && interim_ && wanted_filter()) ready = frame_with(interim_, interim_setting_);
        if (ready) {
            // Compared before the move, which leaves *ready without its contents. An equal frame
            // is not handed again, so news that changes nothing on screen causes no redraw under
            // redraw_when::handed_anew.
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

// The frame that matches the present state exactly, or nothing while a part of it is still being
// made. changed() hands it over, and status() compares it with handed_ to tell whether the view
// lags behind.
std::optional<view_frame> view_controller::ready_frame() const {
    if (!current_) return std::nullopt;
    // What is shown needs the filtered rendering, or only the picture as decoded.
    const bool shows_filtered = show_filtered_ || (mode_ != compare_mode::whole && !compare_);
    if (!shows_filtered) {
        if (mode_ == compare_mode::whole)
            return view_frame{current_, nullptr, compare_mode::whole, "unfiltered", {}, {}};
        return compare_frame(current_);
    }
    // A rendering for an earlier setting does not count, even if it is of this picture: after the
    // threshold moves from 10 to 12, nothing is ready until the one for 12 is there.
    if (!current_filtered_ || current_setting_ != setting_) return std::nullopt;
    return frame_with(current_filtered_, current_setting_);
}

// Sets a, either the decoded picture or a rendering of it, against the compared file's picture.
// Nothing is returned while that picture is awaited; once the other file has none for this time, a
// is shown alone with a caption that says so.
std::optional<view_frame> view_controller::compare_frame(const picture_ptr& a) const {
    const std::string a_name = shown_path_.filename().string();
    const std::string b_name = compare_path_.filename().string();
    if (!current_other_) {
        if (!other_ended_) return std::nullopt;
        return view_frame{
            a, nullptr, compare_mode::whole, "A only: " + b_name + " has no picture here", {}, {}};
    }
    const std::string a_label = "A: " + a_name + (a == current_ ? " unfiltered" : " filtered");
    const std::string b_label = "B: " + b_name;
    // Pictures of different sizes are compared over their common part.
    std::array<picture_ptr, 2> compared = {a, current_other_};
    // Both pictures are cut when either side differs, each to the smaller width and the smaller
    // height: 640x480 against 480x640 gives 480x480 from the top left of both.
    if (a->width != current_other_->width || a->height != current_other_->height) {
        const int width = std::min(a->width, current_other_->width);
        const int height = std::min(a->height, current_other_->height);
        for (std::size_t i = 0; i < compared.size(); ++i) {
            // The cut copies are kept along with the picture each was cut from, so that asking for
            // the frame again, as status() does, does not copy the pixels anew.
            if (cut_from_[i] != compared[i]) {
                try {
                    cut_[i] =
                        std::make_shared<const picture>(top_left_part(*compared[i], width, height));
                } catch (const std::bad_alloc&) {
                    return view_frame{a, nullptr, compare_mode::whole, "unfiltered", {}, {}};
                }
                // Noted after the copy has succeeded. Set earlier, a failed allocation would leave
                // an old or empty cut passing for this picture's.
                cut_from_[i] = compared[i];
            }
            compared[i] = cut_[i];
        }
    }
    if (mode_ == compare_mode::split)
        return view_frame{compared[0], compared[1], compare_mode::split, "", a_label, b_label};
    return view_frame{compared[0],
                      compared[1],
                      compare_mode::difference,
                      "difference x" + std::to_string(gain_) + " | " + a_label + " | " + b_label,
                      {},
                      {}};
}

// Builds the frame around a given rendering, with the setting passed beside it and not read from
// setting_, so that an interim rendering carries the label of the setting it was really made for.
std::optional<view_frame> view_controller::frame_with(const picture_ptr& rendering,
                                                      const filter_setting& setting) const {
    if (compare_ && mode_ != compare_mode::whole) return compare_frame(rendering);
    // The decoded picture stands in for a rendering that could not be made,
    // and is named for what it is.
    if (rendering == current_)
        return view_frame{current_, nullptr, compare_mode::whole, "unfiltered", {}, {}};
    const std::string gain = "difference x" + std::to_string(gain_);
    // Without a B setting the rendering is compared with the decoded picture. In the whole mode B
    // plays no part, even when it is set.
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
    // A and B are handed together or not at all, so a B made for an older setting is not shown
    // under the new label.
    if (!current_b_ || current_b_setting_ != *setting_b_) return std::nullopt;
    const std::string a = "A: " + setting_text(setting);
    const std::string b = "B: " + setting_text(*setting_b_);
    if (mode_ == compare_mode::split)
        return view_frame{rendering, current_b_, compare_mode::split, "", a, b};
    return view_frame{rendering, current_b_, compare_mode::difference, gain + " | " + a + " | " + b,
                      {},        {}};
}

// Leaves out what is at its plain value: RGB colours and a radius of 0 go unsaid. series_key()
// builds on this text, so a field that changes the rendering must appear here for old measures to
// be dropped when it changes.
std::string view_controller::setting_text(const filter_setting& setting) {
    std::string text = "levels " + std::to_string(setting.levels) + ", " + noise_text(setting);
    if (setting.colour != filter_colour::rgb)
        text += std::string(", ") + filter_colour_name(setting.colour);
    if (setting.radius != 0) text += ", radius " + std::to_string(setting.radius);
    return text;
}

// Fetches A's rendering and then B's for the shown picture, as far as they are ready. It does not
// wait: a null from the pipeline means not yet, and the next call from changed() asks again.
void view_controller::ask_for_rendering() {
    const std::optional<filter_setting> setting = wanted_filter();
    if (!setting) return;
    // A step back to a recent picture has its own rendering on request at that moment. Asking for
    // the shown picture's now would take its place and hold the step up.
    if (awaiting_recent_rendering_ && !pending_steps_.empty()) return;
    if (!current_filtered_ || current_setting_ != *setting) {
        // The pictures around this one, which the radius calls for, are no longer in the pipeline,
        // so it has to be decoded again from here. The check on seeking_ keeps repeated calls from
        // queueing the step more than once.
        if (!pipeline_->can_render(current_, setting->radius)) {
            // As for a step back to it: the picture shown, sought again.
            if (!seeking_) {
                pending_steps_.push_back({step::to, current_->index});
                start_seek(current_->index);
            }
            return;
        }
        picture_ptr made = pipeline_->filtered(current_, *setting);
        if (!made) {
            // Meanwhile the rendering that finished last for a setting asked
            // for before is shown: a slider's drag shows its way.
            const auto latest = pipeline_->latest_rendering(current_);
            // Skipped when it is already the interim one, when it is for the setting
            // current_filtered_ was made with, or when it is B's: that one would otherwise appear
            // on A's side.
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
        // Remembered again now that there is a rendering, replacing the entry show() made without
        // one, so that a step back finds it ready.
        recent_.remember({current_, current_filtered_, current_setting_});
    }
    // B's rendering once A's is made: the pipeline makes one on request at
    // a time. Against a reference B's figures are given in any mode.
    if (!setting_b_ || (mode_ == compare_mode::whole && !quality_) ||
        (current_b_ && current_b_setting_ == *setting_b_))
        return;
    // Equal settings share one rendering, as right after B is set from A, and cost no second run
    // of the filter.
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

// The reference is into the shown picture, or to the empty no_frame when there is none. It is good
// for as long as that picture is kept, so it should not be held across a step or a load.
const std::vector<std::uint8_t>& view_controller::frame_buffer() const {
    return current_ ? current_->rgb : no_frame;
}

// A seek counts as open, because start_seek() may be opening the file anew and the pipeline's own
// state then says otherwise for a while.
bool view_controller::video_open() const {
    return !loading_ && (seeking_ || pipeline_->state() == picture_pipeline::file_state::open);
}

bool view_controller::steps_done() const {
    return !loading_ && !seeking_ && pending_steps_.empty() &&
           pipeline_->state() != picture_pipeline::file_state::opening;
}

// Called when a worker has news. Results are taken from the quality and noise workers first,
// whatever else is going on; in both conditions the take stands before the flag, so that it runs
// even when the plot or the line of facts is off.
void view_controller::pipeline_news() {
    if (take_measures() && plot_) output_.redraw();
    // A model for the line of facts, or for auto (which changes the setting).
    if (take_noise_model() && info_line_) output_.redraw();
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

// Starts the load and leaves the old video's picture on screen: shown_path_ and current_ change in
// finish_load(), once the new file has given its first picture. Steps and seeks meant for the old
// file are dropped.
void view_controller::load_video(boost::filesystem::path path) {
    loading_name_ = path.generic_string();
    loading_path_ = path;
    loading_ = true;
    seeking_ = false;
    awaiting_recent_rendering_ = false;
    pending_steps_.clear();
    // Another video, another noise: auto estimates it again.
    if (noise() == noise_source::estimated) setting_.noise_model = nullptr;
    pipeline_->open(path);
}

// Needs shown_path_ to be that of the new video, since a reference without a path of its own is
// opened from the same file. The keys are emptied together with the history, so that
// ask_for_measures() sees them as changed and writes the labels again.
void view_controller::open_companions() {
    // Opened anew with each video loaded, so that they start in step.
    own_stamps_.clear();
    if (reference_) {
        reference_->open(reference_path_.empty() ? shown_path_ : reference_path_);
        reference_stamps_.clear();
    }
    if (compare_) {
        compare_->open(compare_path_);
        other_stamps_.clear();
    }
    current_reference_.reset();
    current_other_.reset();
    other_ended_ = reference_ended_ = false;
    measures_asked_.clear();
    history_ = {};
    series_keys_ = {};
}

// Called for each piece of news while a load is on, and returns with loading_ still set until the
// file has failed or its first picture can be taken.
void view_controller::finish_load() {
    switch (pipeline_->state()) {
        case picture_pipeline::file_state::none:
        case picture_pipeline::file_state::opening: return;
        case picture_pipeline::file_state::failed: {
            loading_ = false;
            // Read first because start_seek() opens the old file in the same pipeline, which would
            // replace the error of the failed one.
            const int reason = pipeline_->open_error();  // before the file below is opened
            // The video shown before plays on from its frame: its file is
            // opened again from the picture after the one shown.
            if (current_) {
                // Steps asked for during the failed load stay queued in this case, and are carried
                // out in the old video when the seek is done.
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
    // The path comes before open_companions(), which may open it, and the companions come before
    // show(), which already looks up their pictures through changed().
    shown_path_ = loading_path_;
    open_companions();
    // Entries are found by index alone, so a picture 5 left from the old video would be shown as
    // picture 5 of this one.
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

// Makes a picture the current one, with its rendering if it has one, and draws it. What belongs to
// the picture before, its interim and B renderings, is let go first, so that changed() cannot pair
// them with this picture.
void view_controller::show(const rendered_picture& next, bool recent) {
    current_ = next.decoded;
    current_filtered_ = next.filtered;
    // Rests on the rendering having been made for setting_. show_recent() checks or asks for that,
    // and changed() keeps the pipeline's filter at wanted_filter(), which is setting_ or nothing.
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

// Carries out the queued steps in order. A step leaves the queue after show_index() has finished
// with it; on false it stays at the front and is tried again with the next news.
void view_controller::show_pending_steps() {
    if (!current_) {
        pending_steps_.clear();  // asked for while a first load failed: no frame to step from
        return;
    }
    while (!pending_steps_.empty() && !seeking_) {
        // The target is worked out when the step's turn comes, from the picture then shown: two
        // steps forward asked for at picture 10 lead to 11 and then 12.
        if (!show_index(target_of(pending_steps_.front()))) return;
        pending_steps_.pop_front();
    }
}

std::int64_t view_controller::target_of(const step_asked& wanted) const {
    switch (wanted.kind) {
        case step::to: return wanted.index;
        case step::next: return current_->index + 1;
        // At picture 0 the target is 0 again, which show_index() treats as a repaint.
        case step::previous: return std::max<std::int64_t>(current_->index - 1, 0);
        case step::first: return 0;
    }
    return current_->index;
}

// True when the step is finished, even if it led nowhere; false when it must wait for a picture, a
// rendering or a seek. The pipeline's next picture is tried first, then the recent ones, and a
// seek comes last. With 20 shown and 21 next in the pipeline, a step back takes 19 from the recent
// pictures, two steps forward take 20 from there and 21 from the pipeline.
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
        // Not decoded yet, so the step waits. If the pipeline has ended, nothing more will come
        // from it, and the recent pictures are tried before the step is given up.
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

// Shows a kept picture with the rendering now wanted, which may not be the one it was kept with.
// The pointers are copied into shown first, because show() ends in remember(), which removes the
// entry that recent refers to.
bool view_controller::show_recent(const recent_pictures::entry& recent) {
    rendered_picture shown{recent.decoded, nullptr};
    if (const std::optional<filter_setting> wanted = wanted_filter()) {
        if (recent.filtered && recent.setting == *wanted) {
            shown.filtered = recent.filtered;
        } else if (!pipeline_->can_render(recent.decoded, wanted->radius)) {
            // Its neighbours are gone from the pipeline: a seek decodes them
            // again, and the picture comes with the rendering playing gives.
            start_seek(recent.decoded->index);
            return false;
        } else {
            // Made by the filter worker ahead of its other work; the step
            // waits for it as a step from the pipeline waits for its picture.
            shown.filtered = pipeline_->filtered(recent.decoded, *wanted);
            // While this is set and the step is queued, ask_for_rendering() keeps its own requests
            // back.
            awaiting_recent_rendering_ = !shown.filtered;
            if (!shown.filtered) return false;
        }
    }
    awaiting_recent_rendering_ = false;
    show(shown, true);
    return true;
}

// Sets pipeline_next_ at once, so that when the seek is done the waiting step finds its picture as
// the pipeline's next one and takes it from there. Callers that want a picture shown afterwards
// must have a step queued for it or ask again.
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

// The way in for the four kinds of step. A step is ignored when there is no picture and none is
// loading; during a load it is queued for finish_load(). Pacing starts afresh, since after a jump
// the clock and the timestamps no longer go together.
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
    // Written this way round so that a NaN is turned down together with negative times.
    if (!(seconds >= 0.0)) return std::nullopt;
    const std::vector<std::int64_t> stamps = pipeline_->picture_timestamps();
    const video_decoder::rational base = pipeline_->time_base();
    if (!stamps.empty() && base.num > 0 && base.den > 0) {
        // The same margin as below: a time typed at a picture's start is that picture's.
        const double unit = static_cast<double>(base.num) / base.den;
        // The first picture that starts at or after the time, counted from the first timestamp.
        // With a unit of 1/25 s and stamps 0, 1, 2 and so on, 0.05 s gives picture 2, which starts
        // at 0.08 s. A time after the last start gives the number of stamps, one past the last
        // picture.
        const auto first_at = std::find_if(stamps.begin(), stamps.end(), [&](std::int64_t pts) {
            return static_cast<double>(pts - stamps.front()) * unit >= seconds - 1e-6;
        });
        return static_cast<std::int64_t>(first_at - stamps.begin());
    }
    if (!(frame_rate_ > 0.0)) return std::nullopt;
    // A little over, so that a time typed at a picture's start is that
    // picture's despite rounding (0.36 s at 25 a second: picture 9).
    const double index = std::floor(seconds * frame_rate_ + 1e-6);
    // Near this size a double stops holding every whole number exactly, and far above it the cast
    // to 64 bits would be undefined.
    if (index > 9e15) return std::nullopt;
    return static_cast<std::int64_t>(index);
}

void view_controller::limit_recent_pictures(std::size_t pictures, std::size_t bytes) {
    recent_.set_limits(pictures, bytes);
}

// Whether something the shown picture is to be judged by is still to come: B's rendering, the
// compared file's picture or the reference. Playback waits for it, so that pictures do not pass by
// uncompared. A companion that has ended no longer holds playback up.
bool view_controller::judging_pending() const {
    if (!current_) return false;
    if (setting_b_ && (mode_ != compare_mode::whole || quality_) &&
        !(current_b_ && current_b_setting_ == *setting_b_))
        return true;
    if (compare_ && mode_ != compare_mode::whole && !current_other_ && !other_ended_) return true;
    return quality_ && !current_reference_ && !reference_ended_;
}

// Shows the next picture if its time has come, and otherwise does nothing until the next tick. The
// result of show_index() is not needed: a picture that was not ready is simply tried again, as no
// step was queued for it.
void view_controller::play_tick() {
    if (current_ && !loading_ && !seeking_ && pending_steps_.empty() && !at_end() &&
        !judging_pending()) {
        // From the picture shown on, which may be one stepped back to.
        const std::int64_t index = current_->index + 1;
        picture_ptr next;
        if (paced_) {
            const recent_pictures::entry* recent = recent_.find(index);
            // Looks at the next picture without taking it, so that its time can be checked and it
            // can stay where it is if it is early. Null, also when playback is unpaced, goes
            // straight to show_index(), which shows, waits or seeks.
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

// The picture's own time if it has one, else its index over the frame rate, else NaN. Callers take
// a time that is not finite as unknown.
double view_controller::presentation_time(const picture& shown) const {
    if (std::isfinite(shown.seconds)) return shown.seconds;
    if (frame_rate_ > 0.0) return static_cast<double>(shown.index) / frame_rate_;
    return std::numeric_limits<double>::quiet_NaN();
}

// Compares the time passed since a starting point with the distance in timestamps from that same
// point. Measuring from there, and not from the picture before, keeps small delays from adding up.
// With the start at 2.00 s, a picture at 2.04 s is due once 0.04 s have passed; after more than
// 0.29 s the count starts again from it.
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

// Does not redraw by itself, unlike toggle_rendering(); the setters for levels, threshold and
// radius do the same.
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
    // With a model the slider gives a scale instead: 12 becomes 1.2. The threshold is stored as
    // well, since it is where the slider stands.
    if (noise() != noise_source::threshold) setting_.noise_scale = threshold / model_slider_scale;
    changed(redraw_when::asked);
}

void view_controller::set_radius(std::int32_t radius) {
    setting_.radius = std::clamp(radius, std::int32_t{0}, std::int32_t{TREL_MAX_RADIUS});
    changed(redraw_when::asked);
}

void view_controller::step_radius() {
    // Goes round: after TREL_MAX_RADIUS comes 0.
    setting_.radius = setting_.radius == TREL_MAX_RADIUS ? 0 : setting_.radius + 1;
    output_.setting_changed();
    changed();
}

void view_controller::toggle_colour() {
    // A given model is in colours of its own.
    if (noise() == noise_source::given) return;
    setting_.colour =
        setting_.colour == filter_colour::rgb ? filter_colour::opponent : filter_colour::rgb;
    // Auto's model is estimated again in the new colours.
    if (noise() == noise_source::estimated) setting_.noise_model = nullptr;
    changed();
}

// Read from the setting itself and not kept apart from it, so that swapping A and B cannot leave
// the two at odds. An estimated source may still have no model.
view_controller::noise_source view_controller::noise() const {
    if (setting_.estimated_model) return noise_source::estimated;
    return setting_.noise_model ? noise_source::given : noise_source::threshold;
}

// Puts back the threshold that was in use before a model, because setting_.threshold has since
// stood for the slider's place on the scale.
void view_controller::leave_noise_model() {
    setting_.estimated_model = false;
    setting_.noise_model = nullptr;
    setting_.noise_scale = 1.0f;
    setting_.threshold = fixed_threshold_;
}

// Goes from the fixed threshold to auto, then to the given model if there is one, and back to the
// threshold.
void view_controller::step_noise_source() {
    switch (noise()) {
        case noise_source::threshold:
            // Saved here, before the slider's value takes on the meaning of a scale, for
            // leave_noise_model() to restore.
            fixed_threshold_ = setting_.threshold;
            setting_.estimated_model = true;
            // The line of facts' estimate serves when it is of this picture.
            setting_.noise_model =
                model_ && model_of_ == current_ && model_colour_ == setting_.colour
                    ? std::make_shared<const trel_noise_model>(*model_)
                    : nullptr;
            setting_.noise_scale = 1.0f;
            // The slider place that stands for a scale of 1: 10 over model_slider_scale.
            setting_.threshold = model_slider_scale;
            break;
        case noise_source::estimated:
            if (given_model_) {
                // This tells the output and calls changed() itself, hence the return.
                set_given_noise_model(*given_model_, given_name_);
                return;
            }
            leave_noise_model();
            break;
        case noise_source::given: leave_noise_model(); break;
    }
    output_.setting_changed();
    changed();
}

void view_controller::set_given_noise_model(const trel_noise_model& model, std::string name) {
    // Saved when coming from a plain threshold; from auto or another given model the value is a
    // place on the scale, and saving it would lose the real threshold.
    if (noise() == noise_source::threshold) fixed_threshold_ = setting_.threshold;
    // `model` may be the given model itself, which this frees: read from
    // the copy from here on.
    given_model_ = std::make_shared<const trel_noise_model>(model);
    given_name_ = std::move(name);
    setting_.estimated_model = false;
    setting_.noise_model = given_model_;
    setting_.noise_scale = 1.0f;
    setting_.threshold = model_slider_scale;
    // The model's deviations are per channel of its own colours, so the filter has to work in
    // those. toggle_colour() refuses to change them for the same reason.
    setting_.colour =
        given_model_->colour == TREL_COLOUR_OPPONENT ? filter_colour::opponent : filter_colour::rgb;
    output_.setting_changed();
    changed();
}

bool view_controller::noise_estimates_done() const {
    return noise_worker_->idle() && !model_asked_;
}

// Asks once for a picture and its colours, and then when the line of facts shows the estimate or
// auto has no model yet. An answer without a model also counts as an answer, so the same picture
// is not sent again and again.
void view_controller::ask_for_noise_model() {
    const bool auto_waits = noise() == noise_source::estimated && !setting_.noise_model;
    if (!current_ || !(info_line_ || auto_waits)) return;
    if (model_of_ == current_ && model_colour_ == setting_.colour) return;
    if (model_asked_ == current_ && model_asked_colour_ == setting_.colour) return;
    noise_worker_->estimate(current_, setting_.colour);
    model_asked_ = current_;
    model_asked_colour_ = setting_.colour;
}

bool view_controller::take_noise_model() {
    std::optional<noise_worker::result> made = noise_worker_->take_result();
    if (!made) return false;
    // Clears the request when this is its answer. An answer to an earlier one leaves the newer
    // request standing. It has to come before the move below, which empties made->estimated.
    if (model_asked_ == made->estimated && model_asked_colour_ == made->colour)
        model_asked_.reset();
    model_of_ = std::move(made->estimated);
    model_colour_ = made->colour;
    model_ = made->model;
    // Auto takes the first model that fits its colours and then keeps it: later estimates, made
    // for the line of facts, do not change the setting as the video plays. The setting gets a
    // copy, since model_ is replaced by the next result.
    if (noise() == noise_source::estimated && !setting_.noise_model && model_ &&
        model_colour_ == setting_.colour)
        setting_.noise_model = std::make_shared<const trel_noise_model>(*model_);
    return true;
}

// Asking for the mode already on goes back to the whole picture.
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

// A divider that was not placed, or that lies outside after the area became narrower, is taken as
// the middle. The stored value is left alone, so it counts again if the area grows.
int view_controller::divider() const {
    const int width = output_.area_size().x;
    return divider_ < 0 || divider_ > width ? width / 2 : divider_;
}

// Where a picture of this size lies in the area, in area pixels. Fit shrinks but does not enlarge,
// and marks a shrunk picture with magnification 0: 1920x1080 in an area of 960x600 has the scale
// 0.5, is 960x540 and sits at 0, 30.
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
            // At least one pixel each way, because the pointer readout and zoom_about() divide by
            // this size or a scale made from it.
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

// The middle of the part of the picture that is visible, as the fixed point for zooming without a
// pointer. Needs current_.
wxPoint view_controller::middle_shown() const {
    const wxRect shown =
        place(current_->width, current_->height).picture.Intersect(wxRect(output_.area_size()));
    return wxPoint(shown.x + shown.width / 2, shown.y + shown.height / 2);
}

wxPoint view_controller::clamped_pan(const wxPoint& pan, int width, int height,
                                     int magnification) const {
    const wxSize area = output_.area_size();
    const auto axis = [](int at, int size, int room) {
        // A picture that fits lies at 0; a larger one may move until its far edge meets the
        // area's. 1920 pixels in 800 allow from -1120 to 0, so no empty border appears.
        return size <= room ? 0 : std::clamp(at, room - size, 0);
    };
    return wxPoint(axis(pan.x, width * magnification, area.x),
                   axis(pan.y, height * magnification, area.y));
}

// Zooms with the picture point under anchor held in place; magnification 0 means Fit. The old
// placement is taken first, as it depends on fit_ and magnification_, which change below.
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
            // With the picture at -100, scale 1 and the anchor at 300, the point is 400; at 2x the
            // picture goes to 300 - 800 = -500, which puts point 400 back at 300. The clamp may
            // then shift it near an edge.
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
        // Whole-number halving: 4, 2, 1 and then 0, which zoom_about() takes as Fit.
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

// Also ends a drag, whose start belongs to the old place, and forgets part of a wheel notch. It
// does not redraw; the callers see to that.
void view_controller::reset_zoom() {
    fit_ = false;
    magnification_ = 1;
    pan_ = wxPoint(0, 0);
    drag_start_.reset();
    wheel_rotation_ = 0;
}

// True when the press begins a drag. In Fit there is nothing to pan, so it is refused.
bool view_controller::left_pressed(const wxPoint& at) {
    if (!current_ || fit_) return false;
    drag_start_ = at;
    // Taken from the place drawn and not from pan_, which may lie outside the limits after the
    // area changed size; the drag then starts from what is seen.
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
        // Moves of up to 3 pixels, counted across plus down, are still a click: 1 and 2 are not a
        // drag, 2 and 2 are. The drag then counts from the press, so that these first pixels are
        // not lost.
        if (std::abs(moved.x) + std::abs(moved.y) >= 4 && mode_ == compare_mode::split &&
            current_ && !fit_) {
            right_dragged_ = true;
            drag_start_ = right_drag_start_;
            drag_start_pan_ = place(current_->width, current_->height).picture.GetTopLeft();
        }
    }
    if (!drag_start_ || !current_) return;
    // Worked out from the start of the drag for each move. Pulling past an edge is cut off by the
    // clamp but adds nothing up, so the picture is back in place when the pointer returns.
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

// True for a click: pressed here, not turned into a drag, and not cut short by capture_lost().
// Both answers are read before the state is cleared.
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
    // With a delta of 0 the loops below would not end.
    delta = std::max(1, delta);
    // What is left over stays for the next event: with a delta of 120, three turns of 50 make 150,
    // which zooms one step and leaves 30. Turning back uses up the remainder first.
    for (; wheel_rotation_ >= delta; wheel_rotation_ -= delta) zoom_by_step(true, at);
    for (; wheel_rotation_ <= -delta; wheel_rotation_ += delta) zoom_by_step(false, at);
}

void view_controller::toggle_info_line() {
    info_line_ = !info_line_;
    changed();
}

void view_controller::toggle_setting_b() {
    if (compare_) return;  // the compared file is B
    if (setting_b_) {
        setting_b_.reset();
        current_b_.reset();
    } else {
        // B starts as a copy of A's setting, so the two look alike until A is changed.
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
    // It was made on the way to A's former setting, which is now B's.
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

void view_controller::toggle_plot() {
    plot_ = !plot_;
    changed();
}

// The picture measured for series 0 or 1, or null while it is not ready. The pairs are the shown
// video against the compared file, setting A against B, or unfiltered against filtered.
// series_key() makes the same choices in the same order, and the two must be changed together.
picture_ptr view_controller::series_rendering(int series) const {
    const picture_ptr filtered =
        current_filtered_ && current_setting_ == setting_ ? current_filtered_ : nullptr;
    if (compare_) return series == 0 ? (show_filtered_ ? filtered : current_) : current_other_;
    if (setting_b_) {
        if (series == 0) return filtered;
        return current_b_ && current_b_setting_ == *setting_b_ ? current_b_ : nullptr;
    }
    return series == 0 ? current_ : filtered;
}

// Serves both as the label in the history and as the mark of what was measured: when the text
// changes, the figures under it are no longer valid. status() shows the part before the first
// space.
std::string view_controller::series_key(int series) const {
    if (compare_) {
        if (series == 1) return "B: " + compare_path_.filename().string();
        return show_filtered_ ? "A: filtered " + setting_text(setting_) : "A: unfiltered";
    }
    if (setting_b_)
        return series == 0 ? "A: " + setting_text(setting_) : "B: " + setting_text(*setting_b_);
    return series == 0 ? "unfiltered" : "filtered " + setting_text(setting_);
}

// Asks for the figures of the shown picture that are neither known nor on their way. If a
// rendering or the reference is lacking, the series is passed over until a later call.
void view_controller::ask_for_measures() {
    if (!quality_ || !current_) return;
    history_.shown = current_->index;
    history_.count = pipeline_->picture_count();
    for (int series = 0; series < 2; ++series) {
        const std::size_t at = static_cast<std::size_t>(series);
        std::string key = series_key(series);
        if (key != series_keys_[at]) {
            // What the series measures changed: it starts again.
            for (auto& [index, figures] : history_.pictures) figures[at].reset();
            series_keys_[at] = key;
            history_.labels[at] = std::move(key);
        }
        const picture_ptr rendering = series_rendering(series);
        if (!rendering || !current_reference_) continue;
        const auto known = history_.pictures.find(current_->index);
        if (known != history_.pictures.end() && known->second[at]) continue;
        const bool asked = std::any_of(measures_asked_.begin(), measures_asked_.end(),
                                       [&](const measure_asked& m) {
                                           // The key is part of the match, so a request made under
                                           // an earlier setting does not stand in for the one
                                           // needed now.
                                           return m.index == current_->index &&
                                                  m.series == series && m.key == series_keys_[at];
                                       });
        if (asked) continue;
        quality_->measure(rendering, current_reference_);
        measures_asked_.push_back(
            {rendering, current_reference_, current_->index, series, series_keys_[at]});
        // The worker drops the oldest beyond these: so are they here.
        if (measures_asked_.size() > quality_worker::most_waiting) measures_asked_.pop_front();
    }
}

// Files finished figures under the picture and series they were asked for, and tells whether the
// history gained anything to draw.
bool view_controller::take_measures() {
    if (!quality_) return false;
    bool taken = false;
    // Same owner when neither comes before the other. This needs no lock and also works for a weak
    // pointer whose picture is already gone.
    const auto same = [](const std::weak_ptr<const picture>& a, const picture_ptr& b) {
        return !a.owner_before(b) && !b.owner_before(a);
    };
    for (const quality_worker::result& made : quality_->take_results()) {
        const auto asked = std::find_if(
            measures_asked_.begin(), measures_asked_.end(), [&](const measure_asked& m) {
                return same(m.measured, made.measured) && same(m.reference, made.reference);
            });
        // No request stands behind this result: it was dropped as the oldest, or cleared when
        // another video was loaded.
        if (asked == measures_asked_.end()) continue;
        const std::size_t at = static_cast<std::size_t>(asked->series);
        // A figure made for a setting since left is thrown away, but its request is still removed
        // below, or measures_done() would not become true.
        if (asked->key == series_keys_[at]) {
            history_.pictures[asked->index][at] = made.quality;
            taken = true;
        }
        measures_asked_.erase(asked);
    }
    return taken;
}

// Empty when there is nothing to say, also while the other file is still opening. Otherwise for
// example "b.mkv: 1280x720 against 1920x1080, 240 pictures against 250; compared over the common
// part".
std::string view_controller::mismatch_text(const companion_pictures& other) const {
    if (other.state() == picture_pipeline::file_state::failed)
        return other.path().filename().string() + " could not be opened";
    if (other.state() != picture_pipeline::file_state::open || !current_) return {};
    std::vector<std::string> differences;
    if (other.width() != current_->width || other.height() != current_->height)
        differences.push_back(std::to_string(other.width()) + "x" + std::to_string(other.height()) +
                              " against " + std::to_string(current_->width) + "x" +
                              std::to_string(current_->height));
    const std::int64_t own_count = pipeline_->picture_count();
    const std::int64_t other_count = other.picture_count();
    // A count of 0 or less is taken as unknown and is not held against the other.
    if (own_count > 0 && other_count > 0 && own_count != other_count)
        differences.push_back(std::to_string(other_count) + " pictures against " +
                              std::to_string(own_count));
    if (differences.empty()) return {};
    std::string text = other.path().filename().string() + ": " + differences[0];
    for (std::size_t i = 1; i < differences.size(); ++i) text += ", " + differences[i];
    return text + "; compared over the common part";
}

// Gives a field for each part of the status bar; those with nothing to say stay empty. Much of it
// describes handed_, the frame on screen, and not the state asked for, and the pending field tells
// when the two differ.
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
    fields[status_setting] = "levels " + std::to_string(setting_.levels) + ", " +
                             noise_text(setting_) + ", " + filter_colour_name(setting_.colour) +
                             ", radius " + std::to_string(setting_.radius);
    // A compared file's picture is no rendering of the filter's: A's is.
    const picture_ptr& filtered =
        compare_         ? (show_filtered_ && current_filtered_ ? current_filtered_ : current_)
        : handed_.second ? handed_.second
                         : handed_.first;
    fields[status_filter] = filtered != current_ ? format_fixed(filtered->work_ms, 1) +
                                                       " ms a picture on " + filtered->device
                                                 : "not filtered";
    const std::optional<view_frame> ready = ready_frame();
    if (!ready || *ready != handed_) fields[status_pending] = "pending";
    if (const std::optional<wxPoint> pointer = output_.pointer()) {
        const picture& drawn = *handed_.first;
        const view_placement placed = place(drawn.width, drawn.height);
        if (placed.picture.Contains(*pointer)) {
            // From area to picture pixels, in 64 bits so that the product cannot overflow: 100
            // pixels into a picture shown 960 wide for 1920 is x 200. Contains() above keeps the
            // result within the picture.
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
                // Three bytes a pixel, row after row: x 2, y 1 in a picture 640 wide starts at
                // byte (640 + 2) * 3 = 1926.
                const std::uint8_t* rgb =
                    renderings[i]->rgb.data() +
                    (static_cast<std::size_t>(y) * renderings[i]->width + x) * 3;
                readout += (i ? " | " : " ") + std::to_string(rgb[0]) + " " +
                           std::to_string(rgb[1]) + " " + std::to_string(rgb[2]);
            }
            fields[status_pixel] = readout;
        }
    }
    std::vector<std::string> measures;
    if (quality_) {
        if (!current_reference_) {
            measures.push_back(reference_ended_ ? "no reference picture here" : "measuring");
        } else {
            const auto figures = history_.pictures.find(current_->index);
            for (std::size_t at = 0; at < 2; ++at) {
                const std::optional<picture_quality>& made =
                    figures == history_.pictures.end() ? std::nullopt : figures->second[at];
                // The first word of the label, without its colon: "A: levels 4" gives "A", and
                // "filtered levels 4" gives "filtered".
                std::string text = history_.labels[at].substr(0, history_.labels[at].find(' '));
                if (!text.empty() && text.back() == ':') text.pop_back();
                if (!made) {
                    text += " measuring";
                } else {
                    text += " " +
                            (std::isinf(made->psnr) ? std::string("inf")
                                                    : format_fixed(made->psnr, 2)) +
                            " dB " + format_fixed(made->ssim, 4);
                }
                measures.push_back(text);
            }
        }
        if (reference_) {
            if (std::string differs = mismatch_text(*reference_); !differs.empty())
                measures.push_back("reference " + differs);
        }
    }
    if (compare_) {
        if (std::string differs = mismatch_text(*compare_); !differs.empty())
            measures.push_back(differs);
    }
    for (std::size_t i = 0; i < measures.size(); ++i)
        fields[status_measures] += (i ? " | " : "") + measures[i];
    return fields;
}

void view_controller::toggle_pacing() {
    paced_ = !paced_;
    pace_start_.reset();
    changed();
}

// The same order of facts is kept in the brief form, which shortens the noise model alone. Facts
// that are not known, such as the time or an estimate, are left out.
std::string view_controller::info_line(bool brief) const {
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
    line += " | levels " + std::to_string(setting_.levels) + ", " + noise_text(setting_) + ", " +
            filter_colour_name(setting_.colour);
    if (const std::optional<channel_values> noise = noise_estimate()) {
        line += " | noise " + format_fixed((*noise)[0], 1) + "/" + format_fixed((*noise)[1], 1) +
                "/" + format_fixed((*noise)[2], 1);
    }
    // Left out while the model is that of an earlier picture, as it is until the worker has
    // answered for this one.
    if (model_ && model_of_ == current_) line += " | " + model_text(*model_, brief);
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

// Estimated once for a picture and then kept. changed() calls it when the line of facts is on, so
// that info_line() finds the result ready.
std::optional<channel_values> view_controller::noise_estimate() const {
    if (!current_) return std::nullopt;
    if (estimated_ != current_) {
        try {
            estimate_ = estimate_noise(current_->rgb.data(), current_->width, current_->height);
        } catch (const std::bad_alloc&) {
            return std::nullopt;  // not said: the line goes without it
        }
        // Marked after success, so that an estimate that ran out of memory is tried again and an
        // old one does not pass for this picture's.
        estimated_ = current_;
    }
    return estimate_;
}

// The decoded picture, the filtered one and their difference for the present setting. Uses the
// view's rendering if it fits the setting and otherwise makes one before returning. Nothing is
// returned without a picture, or when the neighbours needed are no longer held.
std::optional<view_controller::three_renderings> view_controller::renderings_to_save() const {
    if (!current_) return std::nullopt;
    // The filtered picture starts as a copy of the decoded one, which gives it its size and leaves
    // it as decoded if no model can be estimated.
    three_renderings made{current_, *current_, {}};
    if (current_filtered_ && current_setting_ == setting_) {
        made.filtered.rgb = current_filtered_->rgb;
    } else {
        // Not made for the view: made here, in a context of its own on the
        // pipeline's device, with the neighbours the pipeline holds, so
        // that it is the rendering the view would show.
        const std::optional<picture_pipeline::picture_window> window =
            pipeline_->window(current_, setting_.radius);
        if (!window) return std::nullopt;
        std::vector<const std::uint8_t*> pictures;
        // Bare pointers into pictures that window keeps alive, so it has to last until the filter
        // is done.
        for (const picture_ptr& p : window->pictures) pictures.push_back(p->rgb.data());
        const auto width = static_cast<std::uint64_t>(current_->width);
        const auto height = static_cast<std::uint64_t>(current_->height);
        if (setting_.estimated_model || setting_.noise_model) {
            // As the pipeline filters for a model: each picture alone.
            rgb_frame_filter stage(filter_);
            trel_noise_model model;
            if (setting_.noise_model) {
                // An estimated setting that already has its model uses that one, as the view does;
                // the estimate below is for one still waiting.
                model = *setting_.noise_model;
            } else if (stage.estimate_model(pictures.data() + window->current, 1, width, height,
                                            setting_.colour, model) != TREL_OK) {
                made.difference = difference_picture(*current_, made.filtered, gain_);
                return made;  // too flat to tell: left as decoded, as shown
            }
            stage.filter(made.filtered.rgb.data(), current_->rgb.data(), width, height,
                         setting_.levels, model, setting_.noise_scale);
            made.difference = difference_picture(*current_, made.filtered, gain_);
            return made;
        }
        const float t = setting_.threshold;
        rgb_frame_filter(filter_).filter_window(
            made.filtered.rgb.data(), pictures.data(), pictures.size(), window->current,
            static_cast<std::uint64_t>(current_->width),
            static_cast<std::uint64_t>(current_->height), setting_.levels, channel_values{t, t, t},
            setting_.colour, setting_.radius);
    }
    made.difference = difference_picture(*current_, made.filtered, gain_);
    return made;
}

// Needs a shown picture. Picture 120 of clip.mkv with the kind "filtered" gives
// clip-120-filtered.png; the folder is left out.
boost::filesystem::path view_controller::save_name(const char* kind) const {
    return shown_path_.stem().string() + "-" + std::to_string(current_->index) + "-" + kind +
           ".png";
}
