// SPDX-License-Identifier: MIT
// view_controller: what the frame view shows, kept apart from the window
// that draws it, as a player keeps its playback state apart from its video
// output. It owns the picture pipeline and is the only part of the view
// that asks it for pictures; the window (video_frame_ctrl) draws the frame
// the controller hands it and passes its keys and pointer on.
//
// What is shown: the picture (by index, stepped to in order, from the
// pipeline, from recent_pictures or by a seek), its rendering (as decoded,
// or filtered with the filter setting), the way of comparing them (whole,
// split, difference with its gain), the zoom and pan, the pacing of
// playback, and the line of facts. video_frame_ctrl.h describes each as the
// user meets it.
//
// One step follows every change of any of these (changed()): the pipeline
// is told the filter wanted, the rendering of the picture shown is asked
// for if it is missing, and the output is handed the frame wanted as soon
// as its renderings are made; until then the frame handed before stays, as
// a player keeps its last picture up. The output never starts work: it
// draws frame() where place() puts it.
//
// Setting up: the constructor sets the filter library up and the
// destructor releases it, after the pipeline's workers have stopped.
//
// Everything here runs on one thread, the output's (the GUI thread), but
// for the notifier given to the constructor, which the pipeline calls on
// its workers.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <wx/gdicmn.h>
#include <boost/filesystem/path.hpp>

#include "companion_pictures.h"
#include "compare_views.h"
#include "noise_worker.h"
#include "picture_pipeline.h"
#include "playback_meter.h"
#include "quality_worker.h"

// The pictures a view showed last, each with the filtered rendering made of
// it last, bounded in pictures and in bytes (renderings included); the one
// shown longest ago goes first. One thread, as its controller.
class recent_pictures {
public:
    struct entry {
        picture_ptr decoded;
        picture_ptr filtered;  // null when none was made; made with `setting`
        filter_setting setting;
    };

    // Drops the oldest entries until these hold; 0 pictures keeps none.
    void set_limits(std::size_t pictures, std::size_t bytes);
    // Keeps `kept` (replacing the entry of its index) as the latest.
    void remember(entry kept);
    // The entry of the picture of `index`, or null; valid until the next
    // remember or clear.
    const entry* find(std::int64_t index) const;
    void clear();

private:
    static std::size_t bytes_of(const entry& e);
    void trim();

    std::deque<entry> entries_;  // oldest first
    std::size_t bytes_ = 0;
    std::size_t max_pictures_ = 32;
    std::size_t max_bytes_ = std::size_t{256} << 20;
};

// What the controller needs of the window that draws for it. Each is called
// on the controller's thread, from within one of its calls.
class view_output {
public:
    virtual ~view_output() = default;
    // The size of the area the pictures are drawn on, in pixels.
    virtual wxSize area_size() const = 0;
    // Where the pointer is on that area, while it is over it.
    virtual std::optional<wxPoint> pointer() const = 0;
    // What is shown has changed: draw it again when the toolkit draws next.
    virtual void redraw() = 0;
    // A new picture is shown: draw it before returning (GTK runs its
    // repaints below the priority of timers, which would starve them).
    virtual void draw_now() = 0;
    // A video of pictures of this size has been loaded.
    virtual void picture_size_changed(int width, int height) = 0;
    // `name` (a file name's bytes) could not be opened or gave no picture;
    // `error` is the system's errno value for it, or 0 when it gave none.
    virtual void could_not_open(const std::string& name, int error) = 0;
    // The filter setting changed other than through its setters (x swapped
    // it with B): controls that show it follow. Nothing by default.
    virtual void setting_changed() {}
};

// A frame as the output draws it: the pictures and the way they are compared.
struct view_frame {
    picture_ptr first;   // whole: the rendering; split and difference: as decoded
    picture_ptr second;  // split and difference: the filtered rendering
    compare_mode mode = compare_mode::whole;
    std::string caption;  // whole and difference: the caption at the bottom
    // split: the labels of the two sides ("unfiltered", "filtered"; with a
    // setting B, "A: ..." and "B: ...")
    std::string first_label;
    std::string second_label;
    bool operator==(const view_frame& other) const {
        return first == other.first && second == other.second && mode == other.mode &&
               caption == other.caption && first_label == other.first_label &&
               second_label == other.second_label;
    }
    bool operator!=(const view_frame& other) const { return !(*this == other); }
};

// Where a picture lands on the output's area at the zoom and pan asked for:
// its rectangle, and the whole number of area pixels a picture pixel takes
// (0 when Fit shrinks it).
struct view_placement {
    wxRect picture;
    int magnification = 1;
};

// The figures of the two renderings compared against the reference, picture
// by picture, as the plot draws them: series 0 is the unfiltered rendering
// (A while a setting B is kept or a file is compared), series 1 the
// filtered one (B). A series starts again empty whenever what it measures
// changes (its setting, the rendering compared).
struct quality_history {
    std::array<std::string, 2> labels;
    std::map<std::int64_t, std::array<std::optional<picture_quality>, 2>> pictures;
    std::int64_t shown = -1;  // the index of the picture shown
    std::int64_t count = -1;  // the video's pictures, where known
};

// The zoom steps through 1:1, 2x, 4x, 8x and this, 16x.
constexpr int largest_magnification = 16;

class view_controller {
public:
    // `output` must outlive the controller. `notify` is the pipeline's
    // notifier (picture_pipeline::notifier): it must post to the
    // controller's thread, which then calls pipeline_news().
    view_controller(view_output& output, picture_pipeline::notifier notify);
    ~view_controller();
    // Filters on OpenCL `device` (filter_stage_options' device: a number,
    // TREL_DEVICE_CPU or TREL_DEVICE_AUTO, the default) from now on, in a
    // pipeline made anew; before any load (the one open is given up).
    void use_filter_device(std::int32_t device);
    view_controller(const view_controller&) = delete;
    view_controller& operator=(const view_controller&) = delete;

    // The pipeline has news (the notifier was called): takes what is ready.
    void pipeline_news();

    // Judging against a clean reference and another file. Each is set
    // before load_video and holds for the loads after it.
    //
    // set_reference: the pictures of every video loaded are measured
    // against those of `clean` (an empty path: the video itself as decoded,
    // for noise added to it), taken in step by their timestamps
    // (companion_pictures); the filtered rendering is then made of every
    // picture, and the figures (PSNR, SSIM) of the two renderings compared
    // are measured off this thread (quality_worker) and given by status()
    // and quality(). set_noise: noise added to the pictures of every video
    // loaded (picture_pipeline::set_noise); false for a sigma it refuses.
    // set_compare: `other`'s pictures are B, in step with the video's by
    // their timestamps: the split and difference views compare the video's
    // rendering (A: unfiltered, or filtered while show_filtered is set)
    // with them, labelled with both names, over the common top-left part
    // when their sizes differ; past the end of `other` the video's
    // rendering is shown whole, captioned so. A setting B is not kept
    // meanwhile (b does nothing).
    void set_reference(boost::filesystem::path clean);
    bool set_noise(std::optional<gaussian_noise> noise);
    void set_compare(boost::filesystem::path other);
    bool measuring() const { return quality_.has_value(); }
    bool comparing() const { return compare_.has_value(); }
    // The figures of every picture shown so far, as the plot draws them.
    const quality_history& quality() const { return history_; }
    // The reference picture and the compared file's picture of the picture
    // shown, once they have come; null before, and where that file has none.
    const picture_ptr& reference_shown() const { return current_reference_; }
    const picture_ptr& other_shown() const { return current_other_; }
    // No measure is waiting to be made or taken; for tests.
    bool measures_done() const;

    // Loading and stepping, as video_frame_ctrl's of the same names.
    void load_video(boost::filesystem::path path);
    void advance_frame();
    void step_back();
    void go_to_first();
    void go_to(std::int64_t index);
    // The picture shown at `seconds` from the first picture: the first whose
    // timestamp is at or after the first one's plus `seconds`, where the
    // pipeline knows the pictures' timestamps (past the last: the count,
    // which a step leaves where it is); else by the declared frame rate;
    // nothing when neither is known.
    std::optional<std::int64_t> index_at_time(double seconds) const;
    void limit_recent_pictures(std::size_t pictures, std::size_t bytes);
    // A tick shows the next picture once the picture shown is complete:
    // while B's rendering, the compared file's picture or the reference
    // picture it needs has not come, playback waits for it, so that what
    // is compared and measured stays picture for picture in step.
    void play_tick();
    bool judging_pending() const;
    bool at_end() const;
    void restart_playback_meter();

    // The index of the picture shown (from 0), or -1 before any.
    std::int64_t shown_index() const { return current_ ? current_->index : -1; }
    // The picture shown as decoded (null before any), and its filtered
    // rendering when one was made for the setting it had (else null).
    const picture_ptr& picture_shown() const { return current_; }
    const std::vector<std::uint8_t>& frame_buffer() const;
    // The size of the video loaded last with success; 0 before.
    std::int64_t frame_width() const { return frame_width_; }
    std::int64_t frame_height() const { return frame_height_; }
    // The file the picture shown comes from.
    const boost::filesystem::path& video_path() const { return shown_path_; }
    bool loading() const { return loading_; }
    bool seeking() const { return seeking_; }
    bool video_open() const;
    // No load or step is under way, nor the file being opened again after a
    // failed load: all that is left to do is the rendering and its drawing.
    bool steps_done() const;

    // The rendering of the whole view: the picture as decoded (false, the
    // default) or filtered. Swap and Space toggle it.
    bool show_filtered() const { return show_filtered_; }
    void toggle_rendering();
    // The filter's setting: levels and threshold handed to the library as
    // they stand (the sliders'), and how it takes the colours (c).
    const filter_setting& setting() const { return setting_; }
    std::int32_t levels() const { return setting_.levels; }
    float threshold() const { return setting_.threshold; }
    filter_colour colour() const { return setting_.colour; }
    // The pictures before and after the one shown that the filter takes
    // with it (filter_setting::radius), 0 to TREL_MAX_RADIUS; 0 at first.
    std::int32_t radius() const { return setting_.radius; }
    void toggle_colour();
    // What the filter takes the noise from (a): the threshold (the default);
    // the noise model estimated from the picture shown when the key was
    // pressed ("auto", made off this thread by a noise_worker; until it has
    // come each picture is filtered for its own estimate), estimated again
    // for another video or colour mode; or the model given with
    // set_given_noise_model. With a model, the threshold (the slider) scales
    // it: noise_scale is threshold / 10, and the key sets the threshold to
    // 10 (the model as it is); leaving the model puts back the threshold it
    // had. A given model's colours are the filter's while it is used (c
    // then changes nothing). step_noise_source goes from the threshold to
    // auto, then to the given model when there is one, then back, and tells
    // the output (setting_changed).
    enum class noise_source { threshold, estimated, given };
    noise_source noise() const;
    void step_noise_source();
    // A model the filter takes from now on, as `brisel --noise FILE` gives
    // it (`name` the file's, for the line of facts).
    void set_given_noise_model(const trel_noise_model& model, std::string name);
    // The noise model of the picture shown as estimated in the setting's
    // colours, while the line of facts is shown or auto waits for one;
    // nothing before it has come or when the picture is too flat to tell.
    const std::optional<trel_noise_model>& estimated_noise() const { return model_; }
    // No estimate is waiting to be made or taken; for tests.
    bool noise_estimates_done() const;
    // The next radius, after the largest 0 again (r); tells the output
    // (setting_changed), as a swap of settings does.
    void step_radius();
    // Setters of the same: the pipeline and the frame handed follow at once,
    // but the output draws it only when it draws next: the caller asks it to
    // when the change is to be seen now (the window's sliders repaint the
    // view), so that settings made before a load show nothing of the video
    // before. The toggles, as the keys give them, redraw.
    void set_show_filtered(bool filtered);
    void set_levels(std::int32_t levels);
    void set_threshold(float threshold);
    // Clamped to 0..TREL_MAX_RADIUS.
    void set_radius(std::int32_t radius);
    // The filter the view wants of the pipeline: the setting while the whole
    // view shows the filtered rendering or another mode compares it, else
    // none. The pipeline is always told this one.
    std::optional<filter_setting> wanted_filter() const;

    // Comparing two settings, A (the setting above, the sliders') and B.
    // toggle_setting_b (b) keeps the setting as B, or forgets B when one is
    // kept; swap_settings (x) makes B the setting and the setting B, and
    // tells the output (setting_changed). While B is kept, the split and
    // difference views compare A's rendering (left, and subtracted) with
    // B's, each labelled with its setting, instead of the picture as
    // decoded with the filtered one; the whole view is as before. B's
    // rendering is of the picture shown only, asked of the pipeline once
    // A's is made.
    void toggle_setting_b();
    void swap_settings();
    const std::optional<filter_setting>& setting_b() const { return setting_b_; }
    // "levels 4, threshold 10", the colours when they are opponent, and the
    // radius when it is not 0.
    static std::string setting_text(const filter_setting& setting);

    compare_mode mode() const { return mode_; }
    void toggle_mode(compare_mode mode);
    int difference_gain() const { return gain_; }
    void change_difference_gain(bool more);
    // The split view's divider, in area columns: those left of it show the
    // picture as decoded. It starts under the pointer when that is over the
    // area (else in its middle, and there whenever the area is narrower
    // than where it was left) and follows it.
    int divider() const;

    // Zoom and pan. zoom_to: Fit (0) or a magnification (1, 2, 4, 8 or 16)
    // about the middle of the part shown; zoom_by_step: a step in or out
    // about `anchor`, or about that middle; fit: Fit; actual_size: 1:1 with
    // the picture's top-left corner at the area's. Nothing before a picture
    // but fit and actual_size, which a load sets back anyway.
    void zoom_to(int magnification);
    void zoom_by_step(bool in);
    void zoom_by_step(bool in, const wxPoint& anchor);
    void fit();
    void actual_size();
    bool fitting() const { return fit_; }
    // Where a picture of `width` x `height` lands on the area.
    view_placement place(int width, int height) const;
    // The middle of the part of the picture shown, which the keys zoom about.
    wxPoint middle_shown() const;

    // The pointer over the area: the left button pans where the picture is
    // not fitted (true when a pan starts, for the output to capture the
    // mouse); moving it moves the split view's divider and pans; the right
    // button pans in the split view once it has moved 4 pixels, and
    // otherwise, released, asks for the context menu (true); a lost
    // capture ends either; the wheel zooms a step a notch (`delta`) about
    // `at`, finer turns adding up to one.
    bool left_pressed(const wxPoint& at);
    void left_released();
    void pointer_moved(const wxPoint& at);
    void right_pressed(const wxPoint& at);
    bool right_released();
    void capture_lost();
    void wheel_turned(int rotation, int delta, const wxPoint& at);

    void toggle_info_line();
    bool info_line_shown() const { return info_line_; }
    // The line of facts as it reads now; empty before the first picture.
    // `brief` says the noise model shorter, for a narrow view: the channels'
    // mid deviations alone, where the full line gives each at dark, mid and
    // bright.
    std::string info_line(bool brief = false) const;
    void toggle_pacing();
    bool paced() const { return paced_; }
    // ?: the list of the keys drawn over the view; Escape hides it too.
    void toggle_key_overlay();
    void hide_key_overlay();
    bool key_overlay_shown() const { return key_overlay_; }
    // p: the plot of the figures over the clip (quality()).
    void toggle_plot();
    bool plot_shown() const { return plot_; }

    // The status bar's fields, each as it reads now (empty before the first
    // picture but the rate):
    //   file       the file name of the picture shown
    //   picture    "picture 3 of 50 at 0:00.120" (numbered from 0; "of N"
    //              only where the count is known, the time where known)
    //   rendering  what is on screen: "unfiltered", "filtered", "split",
    //              "difference x4", with " (A/B)" while B is compared
    //   setting    the filter setting: "levels 1, threshold 10, rgb, radius 0"
    //   filter     "12.3 ms a picture on DEVICE" of the filtered rendering on
    //              screen, or "not filtered"
    //   rate       "25.0 pictures a second" while `playing` (once the
    //              playback line has been said), else "stopped"
    //   pending    "pending" while the frame handed is not yet the one the
    //              state asks for (a rendering for a new setting is made)
    //   pixel      under the pointer: "x 12, y 40: 128 64 32 | 120 60 30",
    //              the picture's pixel and its RGB in each rendering on
    //              screen (the whole view's one; unfiltered and filtered, or
    //              A and B, compared), where it is over the picture
    //   measures   against a reference, the figures of the two renderings
    //              of quality(): "unfiltered 24.61 dB 0.6012 | filtered
    //              31.02 dB 0.8903" (PSNR and SSIM; "measuring" until they
    //              are made, "inf dB" for identical pictures); and what a
    //              file compared or the reference differs in ("other.mkv:
    //              352x288 against 320x240, 40 pictures against 50;
    //              compared over the common part"). Empty otherwise.
    enum status_field {
        status_file,
        status_picture,
        status_rendering,
        status_setting,
        status_filter,
        status_rate,
        status_pending,
        status_pixel,
        status_measures,
        status_field_count
    };
    std::vector<std::string> status(bool playing) const;

    // For tests of a slow filter, what it made, and its workers
    // (picture_pipeline's).
    void slow_filter_for_tests(std::chrono::milliseconds extra) {
        pipeline_->slow_filter_for_tests(extra);
    }
    std::uint64_t renderings_started() const { return pipeline_->renderings_started(); }
    std::size_t filter_workers() const { return pipeline_->filter_workers(); }
    std::uint64_t renderings_made() const { return pipeline_->renderings_made(); }

    // The frame handed to the output (frame() null before the first
    // picture); and the frame the state asks for, when the renderings it
    // needs are made (asks for nothing).
    const view_frame* frame() const { return handed_.first ? &handed_ : nullptr; }
    std::optional<view_frame> ready_frame() const;
    // A paint that made a bitmap of the frame took this long.
    void painted(double ms);

    // The three renderings of the picture shown at its own size, as saved:
    // as decoded, filtered with the setting (made here, on this thread, when
    // the view has no such rendering) and their difference at the gain.
    // Nothing before the first picture, and with a radius when the view has
    // no such rendering and the pipeline no longer holds the picture's
    // neighbours (a step to it makes them so); throws std::bad_alloc without
    // memory.
    struct three_renderings {
        picture_ptr unfiltered;
        picture filtered;
        picture difference;
    };
    std::optional<three_renderings> renderings_to_save() const;
    // NAME-INDEX-KIND.png: NAME the video's file name without its extension,
    // INDEX the picture's.
    boost::filesystem::path save_name(const char* kind) const;

private:
    using clock_type = std::chrono::steady_clock;

    // The one step after any change of what is shown, and when the output
    // is asked to draw again: always (the keys' changes, which may move
    // what is drawn without a new frame), when a new frame is handed (a
    // rendering done), or only when its caller asks the output itself.
    enum class redraw_when { always, handed_anew, asked };
    void changed(redraw_when when = redraw_when::always);
    // Makes `next` the frame shown; `recent` when it comes from
    // recent_pictures rather than the pipeline.
    void show(const rendered_picture& next, bool recent = false);
    void show_pending_steps();

    // Where a step goes, from the picture shown; `index` for `to`.
    enum class step { next, previous, first, to };
    struct step_asked {
        step kind;
        std::int64_t index = 0;
    };
    std::int64_t target_of(const step_asked& wanted) const;
    // Shows the picture of `index`: from the pipeline when it is the one it
    // hands out next, else from recent_pictures, else by a seek; false while
    // it is not ready. At or past the end (nothing comes) it repaints.
    bool show_index(std::int64_t index);
    bool show_recent(const recent_pictures::entry& recent);
    void start_seek(std::int64_t index);
    void finish_seek();
    void ask_for(step_asked wanted);
    void finish_load();
    // Makes sure the filtered rendering wanted is made or asked for, and
    // B's after it.
    void ask_for_rendering();
    // The frame of the picture shown with `rendering` as its filtered
    // rendering (made with `setting`), as the mode shows it; nothing while
    // B is compared and its rendering is not made.
    std::optional<view_frame> frame_with(const picture_ptr& rendering,
                                         const filter_setting& setting) const;

    // The frame comparing `a` (A's rendering) with the compared file's
    // picture; nothing while that has not come.
    std::optional<view_frame> compare_frame(const picture_ptr& a) const;
    // Opens the reference and the compared file for the video loaded; a
    // load that fails leaves them as they were.
    void open_companions();
    // Takes the reference's and the compared file's pictures of the picture
    // shown, as they come.
    void update_companions();
    // The rendering series `series` of quality() measures now, if it is
    // made, and what it is ("filtered levels 1, threshold 10, rgb").
    picture_ptr series_rendering(int series) const;
    std::string series_key(int series) const;
    // Asks for the figures of the renderings shown that are not measured.
    void ask_for_measures();
    // Takes the measures made; whether any belongs to quality().
    bool take_measures();
    // What `other` differs from the video in, for the status bar; empty
    // while not known or when it does not.
    std::string mismatch_text(const companion_pictures& other) const;

    // Zooms to `magnification` (0: Fit) so that the picture point under
    // `anchor` stays there as far as the pan allows.
    void zoom_about(int magnification, const wxPoint& anchor);
    // The pan asked for, moved as little as keeps the picture covering the area.
    wxPoint clamped_pan(const wxPoint& pan, int width, int height, int magnification) const;
    // 1:1 at the top-left, as a newly loaded video starts.
    void reset_zoom();

    // Whether a paced tick may show `next` now.
    bool due(const picture& next);
    double presentation_time(const picture& shown) const;
    // The noise of the picture shown, each channel's, as the filter stage
    // estimates it (estimate_noise), made once a picture; nothing without
    // memory for it.
    std::optional<channel_values> noise_estimate() const;
    // Asks the noise worker for the model of the picture shown where the
    // line of facts or auto wants one; takes an estimate made.
    void ask_for_noise_model();
    bool take_noise_model();
    void leave_noise_model();

    view_output& output_;
    picture_pipeline::notifier notify_;
    filter_stage_options filter_;
    // The judging sources and the measures, reset before the pipeline.
    boost::filesystem::path reference_path_;  // empty: the video itself
    std::optional<companion_pictures> reference_;
    std::optional<companion_pictures> compare_;
    boost::filesystem::path compare_path_;
    std::optional<quality_worker> quality_;
    picture_ptr current_reference_;  // of current_, when it has come
    picture_ptr current_other_;
    bool other_ended_ = false;              // the compared file has no picture for current_
    bool reference_ended_ = false;          // nor the reference
    std::vector<std::int64_t> own_stamps_;  // the video's timestamps, once known
    std::vector<std::int64_t> reference_stamps_;
    std::vector<std::int64_t> other_stamps_;
    // The compared pictures cut to their common part, when their sizes differ.
    mutable std::array<picture_ptr, 2> cut_from_;
    mutable std::array<picture_ptr, 2> cut_;
    struct measure_asked {
        std::weak_ptr<const picture> measured;
        std::weak_ptr<const picture> reference;
        std::int64_t index;
        int series;
        std::string key;
    };
    std::deque<measure_asked> measures_asked_;
    std::array<std::string, 2> series_keys_;
    quality_history history_;
    bool plot_ = false;
    std::optional<picture_pipeline>
        pipeline_;              // reset first on destruction: its workers use the library
    std::string loading_name_;  // the bytes of the name being loaded
    boost::filesystem::path loading_path_;
    boost::filesystem::path shown_path_;  // the file current_ comes from
    bool loading_ = false;
    std::deque<step_asked> pending_steps_;  // asked for and not yet shown, in order
    std::int64_t frame_width_ = 0;          // of the video loaded last with success
    std::int64_t frame_height_ = 0;
    double frame_rate_ = 0.0;

    bool seeking_ = false;            // the pipeline is seeking to pipeline_next_
    std::int64_t pipeline_next_ = 0;  // the index of the picture the pipeline hands out next
    // A step waits for the filter worker's rendering of a recent picture;
    // no other rendering is asked for meanwhile, which would replace it.
    bool awaiting_recent_rendering_ = false;
    recent_pictures recent_;

    picture_ptr current_;           // the frame, as decoded
    picture_ptr current_filtered_;  // its filtered rendering, made with current_setting_
    filter_setting current_setting_;
    // A rendering of current_ for a setting asked for before the one wanted
    // (a slider on its way), shown until the one wanted is made.
    picture_ptr interim_;
    filter_setting interim_setting_;
    std::optional<filter_setting> setting_b_;
    picture_ptr current_b_;  // current_'s rendering with current_b_setting_, or null
    filter_setting current_b_setting_;
    view_frame handed_;  // the frame the output draws

    bool show_filtered_ = false;
    filter_setting setting_;

    compare_mode mode_ = compare_mode::whole;
    int gain_ = first_difference_gain;
    int divider_ = -1;  // -1: the middle of the area, until the pointer moves

    bool fit_ = false;
    int magnification_ = 1;              // 1, 2, 4, 8 or 16 while not fitting
    wxPoint pan_;                        // the picture's top-left corner in area pixels
    std::optional<wxPoint> drag_start_;  // where the button that pans went down
    wxPoint drag_start_pan_;
    std::optional<wxPoint> right_drag_start_;  // where the right button went down
    bool right_dragged_ = false;               // it moved far enough to pan
    int wheel_rotation_ = 0;                   // turned but not yet a whole notch

    // The noise models: the estimate of model_of_ in model_colour_ (model_
    // nothing when it could not be made), the request in hand, the model
    // given, and the threshold to go back to when a model is left.
    std::optional<noise_worker> noise_worker_;
    picture_ptr model_of_;
    filter_colour model_colour_ = filter_colour::rgb;
    std::optional<trel_noise_model> model_;
    picture_ptr model_asked_;
    filter_colour model_asked_colour_ = filter_colour::rgb;
    std::shared_ptr<const trel_noise_model> given_model_;
    std::string given_name_;
    float fixed_threshold_ = 10.0f;

    bool info_line_ = false;
    mutable picture_ptr estimated_;  // the picture estimate_ is of
    mutable channel_values estimate_{};
    bool paced_ = false;
    bool key_overlay_ = false;
    // Where paced playback counts from: a moment and the time of the
    // picture shown then. Cleared whenever playback starts or jumps.
    std::optional<std::pair<clock_type::time_point, double>> pace_start_;

    playback_meter meter_;
};
