// SPDX-License-Identifier: MIT
// video_frame_ctrl: the control that plays the open video and paints its
// current frame.
//
// Before any successful load it shows the prompt "Open a video file". After
// one it shows the current frame, as decoded or, while show_filtered is
// set, with each colour channel passed through the filter library; the
// caption "unfiltered" or "filtered" at the bottom centre, naming the
// rendering on screen (the picture as decoded, and so "unfiltered", when
// memory for the filtered rendering could not be had), white where it lies
// over the picture and black over the margin; and fills the rest of the
// client area white with a black line just right of and below the picture.
//
// Zoom and pan. A loaded video starts at 1:1 with the picture's top-left
// corner at the view's; zoom and pan then last over steps and playback
// until the next successful load. Fit shows the whole picture, shrunk by
// area averaging to the view's size where it is larger (aspect kept) and
// centred; 1:1 and 2x, 4x, 8x, 16x show its pixels as blocks (nearest
// neighbour), the picture's top-left corner at the view's where it is
// smaller than the view, else panned but always covering it. While the
// view has the focus `+` and `-` zoom in and out by a step about the
// middle of the part shown (from Fit, `+` goes to the first step above
// Fit's scale; below 1:1 is Fit), `0` fits and `1` goes back to 1:1 at the
// top-left. Over the view the mouse wheel zooms a step a notch about the
// pixel under the cursor, which stays there unless the picture would
// leave the view, and dragging with the left button pans (a click also
// gives the view the focus). Whatever the zoom, only the part in view
// becomes a bitmap, no larger than the view.
//
// Comparing. Besides the whole view (one rendering, the one show_filtered
// asks for) the view has two ways of setting the renderings side by side,
// at every zoom and while playing: the split view (`s`) shows the picture
// as decoded left of a vertical divider and filtered right of it, each side
// labelled beside the divider, which follows the mouse across the view; the
// difference view (`d`) shows filtered minus unfiltered per channel times a
// gain, about mid-grey (compare_views), the gain in its caption, doubled
// and halved by `]` and `[` from 4 within 1 to 64. The key of the mode
// shown goes back to the whole view. Both need the filtered rendering and
// so filter while they are on, whatever show_filtered says; where it could
// not be made for want of memory, the whole view's "unfiltered" stands in.
// In the split view dragging with the right button pans too.
//
// `i` shows one line of facts over the top-left of the picture (its
// number and time, size, zoom, mode, the filter's setting, the picture's
// noise as the filter stage estimates it, the pacing, and the filter's time
// a plane and device); `c` switches the filter between red, green and blue
// one by one and the opponent colours; `t` paces playback by the pictures' timestamps
// instead of showing each as soon as a tick finds it ready. Ctrl+S saves
// the rendering shown as a PNG file at the picture's own size, and a click
// with the right button opens a menu of every action of the view with its
// key, saving all three renderings among them.
//
// The pictures come from a picture_pipeline: its workers open the file,
// decode ahead and, while the filtered rendering is shown, filter ahead
// with the view's levels and threshold. The view only takes finished
// pictures, so it never waits for one: a load, a step or a change of
// rendering shows its result when the pipeline has it, and the pipeline's
// news reaches the view as a thread event. The rendering of a picture
// shown is made once, and so is its bitmap (of the part in view).
//
// Stepping back: the pictures shown last are kept with their renderings
// (recent_pictures), so that Left and Right among them cost no decoding;
// a picture further back is reached by the pipeline's seek in the open
// file (the decoder's exact seek; after a failed load, by opening the file
// again at its index), and playback and steps go on from there. Every step, forward or back, shows
// exactly the picture a forward decode gives at that index.
//
// The view sets the filter library up when it is constructed and releases
// it when it is destroyed, after its workers have stopped.
//
// Everything here runs on the GUI thread. The control is created in two
// steps: the default constructor, then wxControl::Create by its parent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <wx/bitmap.h>
#include <wx/control.h>
#include <boost/filesystem/path.hpp>

#include "compare_views.h"
#include "picture_pipeline.h"
#include "playback_meter.h"

class wxMenu;
class wxThreadEvent;

// The pictures a view showed last, each with the filtered rendering made of
// it last, bounded in pictures and in bytes (renderings included); the one
// shown longest ago goes first. GUI thread only, as its view.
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

class video_frame_ctrl : public wxControl {
public:
    video_frame_ctrl();
    ~video_frame_ctrl() override;

    // Gives up the current video and starts opening `path`; returns at
    // once. When it has opened, its first frame is shown; when it cannot be
    // opened or yields no picture, the modal box "Could not open: PATH"
    // says so, followed by ": REASON" when the system said why (as
    // "Permission denied"; not for a PATH with nothing there), and the view
    // keeps the video, frame and sizes it had: the next step or tick shows
    // the picture after that frame.
    void load_video(boost::filesystem::path path);

    // Next, Page Down and Right: shows the next frame, at once when it is ready,
    // otherwise as soon as it is; steps asked for in a row are shown one by
    // one, in order. At the end of the video the last frame is repainted.
    // Does nothing at all while no frame has been shown or is loading.
    void advance_frame();

    // Steps of the view's own keys, taken in order after any step asked for
    // before, each when its picture is ready, as advance_frame's: Left
    // (step_back) shows the picture before the one shown (at picture 0 it
    // repaints), Home (go_to_first) picture 0. Each does nothing at all while
    // no frame has been shown or is loading.
    void step_back();
    void go_to_first();
    // A step to the picture of `index`; from one past the end the frame
    // shown stays, as at the end.
    void go_to(std::int64_t index);
    // g: asks in a box for a picture number or a time (see parse_go_to) and
    // goes there; a text that is neither, or a time in a video that
    // declares no frame rate, is said in a box and changes nothing.
    void ask_go_to();
    // The index of the picture shown at `seconds` from the first one, by
    // the frame rate the video declares; nothing when it declares none.
    // Exact for a video of a constant rate.
    std::optional<std::int64_t> index_at_time(double seconds) const;

    // How many pictures recent_pictures keeps (32 and 256 MiB unless set);
    // beyond them a step back seeks to the picture wanted.
    void limit_recent_pictures(std::size_t pictures, std::size_t bytes);

    // The index of the picture shown (from 0), or -1 before any.
    std::int64_t shown_index() const { return current_ ? current_->index : -1; }

    // A playback tick: shows the picture after the one shown if it is
    // ready, else does nothing (a tick during a seek too); and says the
    // playback line on standard error once a second.
    void play_tick();

    // No frame after the one shown can come until another load: the video
    // has ended (and the picture after the one shown is neither kept nor
    // a seek away), failed to open or was never loaded, and nothing is
    // under way.
    bool at_end() const;

    // Playback (re)starts: the playback line counts from now.
    void restart_playback_meter();

    // The frame shown, RGB24, frame_width x frame_height; empty before the
    // first load.
    const std::vector<std::uint8_t>& frame_buffer() const;

    // A load is under way (the file is being opened, or its first frame made).
    bool loading() const { return loading_; }
    // The pipeline is seeking, or opening the file again, at a picture a
    // step wants.
    bool seeking() const { return seeking_; }
    // The video loaded last opened and still has a decoder behind it.
    bool video_open() const;
    // What is on screen is the rendering that show_filtered, levels and
    // threshold ask for, of the current frame.
    bool showing_wanted_rendering() const;
    // The picture on screen: the current frame, its filtered rendering, or
    // (while another rendering is being made) the one shown before; null
    // before the first paint of a frame.
    picture_ptr shown_rendering() const { return bitmap_source_; }
    // Nothing asked of the view is still to come: no load or step under
    // way, the video shown is not being opened again after a failed load,
    // and the rendering wanted is on screen.
    bool settled() const;

    void on_paint(wxPaintEvent& event);
    void on_size(wxSizeEvent& event);
    void on_erase_background(wxEraseEvent& event);
    void on_mouse_motion(wxMouseEvent& event);
    void on_char(wxKeyEvent& event);
    void on_left_down(wxMouseEvent& event);
    void on_left_up(wxMouseEvent& event);
    void on_mouse_wheel(wxMouseEvent& event);
    void on_mouse_capture_lost(wxMouseCaptureLostEvent& event);
    void on_pipeline_news(wxThreadEvent& event);
    void on_key_down(wxKeyEvent& event);
    void on_right_down(wxMouseEvent& event);
    void on_right_up(wxMouseEvent& event);
    void on_menu(wxCommandEvent& event);

    // The way of comparing shown; a freshly made view shows the whole view.
    compare_mode mode() const { return mode_; }
    // s and d: to `mode`, or back to the whole view when it is shown.
    void toggle_mode(compare_mode mode);
    int difference_gain() const { return gain_; }
    // ] and [: doubles or halves the difference view's gain, within 1 to 64;
    // only while it is shown.
    void change_difference_gain(bool more);
    // The split view's divider, in client columns: those left of it show
    // the picture as decoded. It starts under the pointer when that is over
    // the view (else in its middle) and follows it.
    int divider() const { return divider_; }
    // Fit (0) or a magnification (1, 2, 4, 8 or 16) about the middle of the
    // part shown, as the keys zoom.
    void zoom_to(int magnification);
    // i: the line of facts over the picture.
    void toggle_info_line();
    bool info_line_shown() const { return info_line_; }
    // The line as it is drawn now; empty before the first picture.
    wxString info_line() const;
    // t: playback paced by the pictures' timestamps (their declared rate
    // where they have none) rather than as fast as the ticks come.
    void toggle_pacing();
    bool paced() const { return paced_; }
    // c: the filter between red, green and blue one by one (the default)
    // and the opponent colours (filter_colour).
    void toggle_colour();

    // The rendering shown (as the whole view or the mode shows it, at the
    // picture's own size) written as a PNG file at `path`, or the three
    // renderings, unfiltered, filtered and difference, in `folder` as
    // NAME-INDEX-unfiltered.png and so on, NAME the video's file name
    // without its extension and INDEX the picture's. Each file is written
    // whole under another name first, then renamed; on failure nothing is
    // left, a box says "Could not save: NAME", followed by ": REASON" when
    // the system said why (as "No space left on device"; not for a folder
    // that is not there), and false is returned.
    // Nothing to save (no picture, or its filtered rendering not yet made)
    // returns false and says nothing.
    bool save_shown(const boost::filesystem::path& path);
    bool save_all_three(const boost::filesystem::path& folder);
    // Ctrl+S and the menu's: ask where in a file box, then save.
    void ask_save_shown();
    void ask_save_all_three();

    // Makes the bitmap of what is shown anew and paints it at once, as a
    // new picture is painted; the milliseconds that took. For measuring.
    double repaint_from_scratch();

    // The menu a right click opens: every action of the view, each with its
    // key, the modes and switches checked as they stand; its items send
    // menu events that the view takes. Every item is disabled before the
    // first picture, the gain's items outside the difference view.
    std::unique_ptr<wxMenu> context_menu() const;

    // GTK's themed border rounds its corners into the client area, over the
    // picture's corner pixels; a plain one-pixel line leaves every pixel of
    // the client area to the paint handler.
    wxBorder GetDefaultBorder() const override { return wxBORDER_SIMPLE; }

    std::int64_t frame_width = 0;  // of the video loaded last with success
    std::int64_t frame_height = 0;

    bool show_filtered = false;  // paint the filtered rendering
    std::int32_t levels = 1;     // handed to the filter as they stand
    float threshold = 10.0f;
    filter_colour colour = filter_colour::rgb;  // how the filter takes the colours

private:
    // What a paint draws: the pictures and the mode that shows them.
    struct paint_sources {
        picture_ptr first;   // whole: the rendering; split and difference: as decoded
        picture_ptr second;  // split and difference: the filtered rendering
        compare_mode mode = compare_mode::whole;
        wxString caption;  // whole and difference: the caption at the bottom
    };

    std::optional<filter_setting> wanted_filter() const;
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

    // Where a picture of `width` x `height` lands on the client area at
    // the zoom and pan asked for: its rectangle in client pixels, and the
    // whole number of client pixels a picture pixel takes (0 when Fit
    // shrinks it).
    struct placement {
        wxRect picture;
        int magnification = 1;
    };
    placement place(int width, int height) const;
    // Zooms to `magnification` (0: Fit) so that the picture point under
    // `anchor` (client pixels) stays there as far as the pan allows.
    void zoom_about(int magnification, const wxPoint& anchor);
    void zoom_by_step(bool in, const wxPoint& anchor);
    // The pan asked for, moved as little as keeps the picture covering the view.
    wxPoint clamped_pan(const wxPoint& pan, int width, int height, int magnification) const;
    // 1:1 at the top-left, as a newly loaded video starts.
    void reset_zoom();

    std::optional<picture_pipeline>
        pipeline_;              // reset first on destruction: its workers use the library
    std::string loading_name_;  // the bytes of the name being loaded
    boost::filesystem::path loading_path_;
    boost::filesystem::path shown_path_;  // the file current_ comes from
    bool loading_ = false;
    std::deque<step_asked> pending_steps_;  // asked for and not yet shown, in order
    double frame_rate_ = 0.0;               // of the video loaded last with success

    bool seeking_ = false;            // the pipeline is seeking to pipeline_next_
    std::int64_t pipeline_next_ = 0;  // the index of the picture the pipeline hands out next
    // A step waits for the filter worker's rendering of a recent picture;
    // the paint asks for none of its own meanwhile, which would replace it.
    bool awaiting_recent_rendering_ = false;
    recent_pictures recent_;

    picture_ptr current_;           // the frame, as decoded
    picture_ptr current_filtered_;  // its filtered rendering, made with current_setting_
    filter_setting current_setting_;

    wxBitmap bitmap_;            // the part in view of what was painted last
    picture_ptr bitmap_source_;  // the picture it was made from (split, difference: filtered)
    paint_sources bitmap_sources_;
    int bitmap_gain_ = 0;
    int bitmap_divider_ = 0;
    wxRect bitmap_picture_;  // the placement the bitmap was made for,
    wxRect bitmap_shown_;    // and the part of it in view

    bool fit_ = false;
    int magnification_ = 1;              // 1, 2, 4, 8 or 16 while not fitting
    wxPoint pan_;                        // the picture's top-left corner in client pixels
    std::optional<wxPoint> drag_start_;  // where the left button went down, while it pans
    wxPoint drag_start_pan_;
    int wheel_rotation_ = 0;  // turned but not yet a whole notch

    // The sources the rendering wanted needs, when it is made; asks for nothing.
    std::optional<paint_sources> ready_sources() const;
    // Makes sure the filtered rendering wanted is made or asked for.
    void ask_for_rendering();
    // The picture of the rendering shown at its own size; null when none can
    // be had.
    std::optional<picture> shown_at_full_size() const;
    bool write_png(const picture& written, const boost::filesystem::path& path);
    boost::filesystem::path default_save_name(const char* kind) const;
    // Whether a paced tick may show `next` now.
    bool due(const picture& next);
    double presentation_time(const picture& shown) const;
    void draw_info_line(wxDC& dc);
    // The noise of the picture shown, each channel's, as the filter stage
    // estimates it (estimate_noise), made once a picture and only while the
    // info line asks for it; nothing without memory for it.
    std::optional<channel_values> noise_estimate() const;
    void show_context_menu(const wxPoint& at);

    compare_mode mode_ = compare_mode::whole;
    int gain_ = first_difference_gain;
    int divider_ = -1;  // -1: the middle of the view, until the mouse moves
    bool info_line_ = false;
    mutable picture_ptr estimated_;  // the picture estimate_ is of
    mutable channel_values estimate_{};
    bool paced_ = false;
    // Where paced playback counts from: a moment and the time of the
    // picture shown then. Cleared whenever playback starts or jumps.
    std::optional<std::pair<std::chrono::steady_clock::time_point, double>> pace_start_;
    std::optional<wxPoint> right_drag_start_;  // where the right button went down
    bool right_dragged_ = false;               // it moved far enough to pan

    playback_meter meter_;

    wxDECLARE_DYNAMIC_CLASS(video_frame_ctrl);
    wxDECLARE_EVENT_TABLE();
};

// What the go-to box takes: a picture number ("120"), or a time from the
// first picture as seconds ("4.8", "4.8s", "5s") or as minutes and seconds
// ("1:02.5"), a dot the decimal separator whatever the locale; spaces
// around it are ignored. Nothing for anything else.
struct go_to_place {
    bool is_time = false;
    std::int64_t index = 0;  // when not a time
    double seconds = 0.0;    // when a time
};
std::optional<go_to_place> parse_go_to(const std::string& text);

// A file name's bytes as text for the user: UTF-8 where they are, else each
// byte as the character of the same value, so that no name shows empty.
wxString display_name(const std::string& bytes);
