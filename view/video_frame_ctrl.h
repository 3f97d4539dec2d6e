// SPDX-License-Identifier: MIT
// video_frame_ctrl: the control that plays the open video and paints its
// current frame. What it shows is kept and decided by its view_controller
// (controller()), which alone asks the picture pipeline for pictures; the
// control draws the frame the controller hands it, where the controller
// places it, and passes its keys, pointer and menu on as the controller's
// calls. A paint only draws: it never asks for a picture or a rendering.
//
// Before any successful load it shows the prompt "Open a video file". After
// one it shows the current frame, as decoded or, while the controller's
// show_filtered is set, with each colour channel passed through the filter
// library; the caption "unfiltered" or "filtered" at the bottom centre, naming the
// rendering on screen (the picture as decoded, and so "unfiltered", when
// memory for the filtered rendering could not be had), white outlined in
// black where it lies over the picture and black over the margin; and fills the rest of the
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
// one by one and the opponent colours; `r` steps the filter's time radius
// (the neighbours it takes, 0 to 3, then 0 again: view_controller::
// step_radius); `t` paces playback by the pictures' timestamps
// instead of showing each as soon as a tick finds it ready. `b` keeps the
// setting as B (or forgets B) and `x` swaps it with B: while B is kept the
// split and difference views compare the setting (A) with B, each side
// labelled with its setting (view_controller). `p` shows a plot over the
// bottom of the view of the figures against a reference (PSNR left, SSIM
// right) of the two renderings compared, picture by picture as they are
// shown, the picture shown marked; without a reference it says so. `?` draws the list of the
// keys (view_keys) over the view, `?` again hides it. Ctrl+S saves
// the rendering shown as a PNG file at the picture's own size, and a click
// with the right button opens a menu of every action of the view with its
// key, saving all three renderings among them.
//
// The pictures come from a picture_pipeline: its workers open the file,
// decode ahead and, while the filtered rendering is shown, filter ahead
// with the controller's levels and threshold. The view only takes finished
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
// The view (its controller) sets the filter library up when it is
// constructed and releases it when it is destroyed, after its workers have
// stopped.
//
// Everything here runs on the GUI thread. The control is created in two
// steps: the default constructor, then wxControl::Create by its parent.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <wx/bitmap.h>
#include <wx/control.h>
#include <boost/filesystem/path.hpp>

#include "compare_views.h"
#include "png_writer.h"
#include "view_controller.h"

class wxMenu;
class wxThreadEvent;

// The view's actions, as its context menu, the window's View menu and
// do_action name them.
enum view_action : int {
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
    action_setting_b,
    action_swap_settings,
    action_radius,
    action_noise_source,
    action_plot,
    action_key_overlay,
};

// The View menu's items in order, each an action with its label and the key
// that does the same; {0, nullptr, nullptr} is a separator. The key is
// said in the item's text, as the context menu says it: GTK takes no
// accelerator without a modifier, and the keys are the view's own.
struct view_menu_item {
    int id;
    const char* label;
    const char* key;
};
const std::vector<view_menu_item>& view_menu_items();

// Every key of the window and what it does, as the key overlay (?) lists them.
const std::vector<std::pair<const char*, const char*>>& view_keys();

class video_frame_ctrl : public wxControl, private view_output {
public:
    video_frame_ctrl();
    ~video_frame_ctrl() override;

    // What the view shows, and every step, switch and setting of it.
    view_controller& controller() { return controller_; }
    const view_controller& controller() const { return controller_; }

    // The controller's calls as the view's keys and menu make them, for
    // those who hold the view (its tests, view-bench); each is the one of
    // the same name on controller().
    //
    // load_video gives up the current video and starts opening `path`;
    // returns at once. When it has opened, its first frame is shown; when it
    // cannot be opened or yields no picture, the modal box "Could not open:
    // PATH" says so, followed by ": REASON" when the system said why (as
    // "Permission denied"; not for a PATH with nothing there), and the view
    // keeps the video, frame and sizes it had: the next step or tick shows
    // the picture after that frame.
    void load_video(boost::filesystem::path path) { controller_.load_video(std::move(path)); }
    // Next, Page Down and Right: shows the next frame, at once when it is
    // ready, otherwise as soon as it is; steps asked for in a row are shown
    // one by one, in order. At the end of the video the last frame is
    // repainted. Does nothing at all while no frame has been shown or is
    // loading.
    void advance_frame() { controller_.advance_frame(); }
    // Steps of the view's own keys, taken in order after any step asked for
    // before, each when its picture is ready, as advance_frame's: Left
    // (step_back) shows the picture before the one shown (at picture 0 it
    // repaints), Home (go_to_first) picture 0. Each does nothing at all while
    // no frame has been shown or is loading.
    void step_back() { controller_.step_back(); }
    void go_to_first() { controller_.go_to_first(); }
    // A step to the picture of `index`; from one past the end the frame
    // shown stays, as at the end.
    void go_to(std::int64_t index) { controller_.go_to(index); }
    // The index of the picture shown at `seconds` from the first one, by
    // the pictures' timestamps where they are known, else by the frame rate
    // the video declares; nothing when it has neither
    // (view_controller::index_at_time).
    std::optional<std::int64_t> index_at_time(double seconds) const {
        return controller_.index_at_time(seconds);
    }
    // How many pictures recent_pictures keeps (32 and 256 MiB unless set);
    // beyond them a step back seeks to the picture wanted.
    void limit_recent_pictures(std::size_t pictures, std::size_t bytes) {
        controller_.limit_recent_pictures(pictures, bytes);
    }
    // The index of the picture shown (from 0), or -1 before any.
    std::int64_t shown_index() const { return controller_.shown_index(); }
    // A playback tick: shows the picture after the one shown if it is
    // ready, else does nothing (a tick during a seek too); and says the
    // playback line on standard error once a second.
    void play_tick() { controller_.play_tick(); }
    // No frame after the one shown can come until another load: the video
    // has ended (and the picture after the one shown is neither kept nor
    // a seek away), failed to open or was never loaded, and nothing is
    // under way.
    bool at_end() const { return controller_.at_end(); }
    // Playback (re)starts: the playback line counts from now.
    void restart_playback_meter() { controller_.restart_playback_meter(); }
    // The frame shown, RGB24, frame_width x frame_height; empty before the
    // first load.
    const std::vector<std::uint8_t>& frame_buffer() const { return controller_.frame_buffer(); }
    // A load is under way (the file is being opened, or its first frame made).
    bool loading() const { return controller_.loading(); }
    // The pipeline is seeking, or opening the file again, at a picture a
    // step wants.
    bool seeking() const { return controller_.seeking(); }
    // The video loaded last opened and still has a decoder behind it.
    bool video_open() const { return controller_.video_open(); }
    // The way of comparing shown; a freshly made view shows the whole view.
    compare_mode mode() const { return controller_.mode(); }
    // s and d: to `mode`, or back to the whole view when it is shown.
    void toggle_mode(compare_mode mode) { controller_.toggle_mode(mode); }
    int difference_gain() const { return controller_.difference_gain(); }
    // ] and [: doubles or halves the difference view's gain, within 1 to 64;
    // only while it is shown.
    void change_difference_gain(bool more) { controller_.change_difference_gain(more); }
    // The split view's divider, in client columns: those left of it show
    // the picture as decoded. It starts under the pointer when that is over
    // the view (else in its middle) and follows it.
    int divider() const { return controller_.divider(); }
    // Fit (0) or a magnification (1, 2, 4, 8 or 16) about the middle of the
    // part shown, as the keys zoom.
    void zoom_to(int magnification) { controller_.zoom_to(magnification); }
    // i: the line of facts over the picture.
    void toggle_info_line() { controller_.toggle_info_line(); }
    bool info_line_shown() const { return controller_.info_line_shown(); }
    // The line as it is drawn now; empty before the first picture.
    wxString info_line() const { return wxString::FromUTF8(controller_.info_line().c_str()); }
    // t: playback paced by the pictures' timestamps (their declared rate
    // where they have none) rather than as fast as the ticks come.
    void toggle_pacing() { controller_.toggle_pacing(); }
    bool paced() const { return controller_.paced(); }
    // c: the filter between red, green and blue one by one (the default)
    // and the opponent colours (filter_colour).
    void toggle_colour() { controller_.toggle_colour(); }

    // The action of `id` (a view_action), as its key does it; false for an
    // id that is none.
    bool do_action(int id);

    // Called after anything shown may have changed (each redraw, a new
    // picture, the pointer moving): the window's status bar follows. And
    // after the filter setting changed in the view (x): its sliders follow.
    void on_state_shown(std::function<void()> shown) { state_shown_ = std::move(shown); }
    void on_setting_changed(std::function<void()> changed) { setting_shown_ = std::move(changed); }

    // g: asks in a box for a picture number or a time (see parse_go_to) and
    // goes there; a text that is neither, or a time in a video that
    // declares no frame rate, is said in a box and changes nothing.
    void ask_go_to();

    // What is on screen is the rendering that the controller's show_filtered,
    // levels and threshold ask for, of the current frame.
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

private:
    // view_output: the client area, the pointer over it, repaints, the
    // minimum size and the box of a failed load.
    wxSize area_size() const override { return GetClientSize(); }
    std::optional<wxPoint> pointer() const override;
    void redraw() override;
    void draw_now() override;
    void picture_size_changed(int width, int height) override;
    void could_not_open(const std::string& name, int error) override;
    void setting_changed() override;

    // The picture of the rendering shown at its own size; null when none can
    // be had.
    std::optional<picture> shown_at_full_size() const;
    // Writes `written` at `path`, or says it could not: the one box of a
    // failed save, `path` the file or folder it was to go in.
    bool write_png(const picture& written, const boost::filesystem::path& path);
    void say_could_not_save(const boost::filesystem::path& path, int error = 0);
    void draw_info_line(wxDC& dc);
    void draw_key_overlay(wxDC& dc);
    void draw_plot(wxDC& dc);
    void show_context_menu(const wxPoint& at);

    // A news event is queued and not yet taken: the workers post one only
    // when none is, so that news coming faster than the GUI thread runs its
    // loop (a picture drawn at once on every key of a held arrow) costs one
    // queued event, not one for each picture. Before controller_, whose
    // pipeline's workers use it until they are joined.
    std::atomic<bool> news_queued_{false};
    view_controller controller_;
    png_writer png_;  // the saves'

    wxBitmap bitmap_;            // the part in view of what was painted last
    picture_ptr bitmap_source_;  // the picture it was made from (split, difference: filtered)
    view_frame bitmap_sources_;
    int bitmap_gain_ = 0;
    int bitmap_divider_ = 0;
    wxRect bitmap_picture_;  // the placement the bitmap was made for,
    wxRect bitmap_shown_;    // and the part of it in view
    std::function<void()> state_shown_;
    std::function<void()> setting_shown_;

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
