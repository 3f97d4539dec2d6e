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
// The pictures come from a picture_pipeline: its workers open the file,
// decode ahead and, while the filtered rendering is shown, filter ahead
// with the view's levels and threshold. The view only takes finished
// pictures, so it never waits for one: a load, a step or a change of
// rendering shows its result when the pipeline has it, and the pipeline's
// news reaches the view as a thread event. The rendering of a picture
// shown is made once, and so is its bitmap (of the part in view).
//
// The view sets the filter library up when it is constructed and releases
// it when it is destroyed, after its workers have stopped.
//
// Everything here runs on the GUI thread. The control is created in two
// steps: the default constructor, then wxControl::Create by its parent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <wx/bitmap.h>
#include <wx/control.h>
#include <boost/filesystem/path.hpp>

#include "picture_pipeline.h"
#include "playback_meter.h"

class wxThreadEvent;

class video_frame_ctrl : public wxControl {
public:
    video_frame_ctrl();
    ~video_frame_ctrl() override;

    // Gives up the current video and starts opening `path`; returns at
    // once. When it has opened, its first frame is shown; when it cannot be
    // opened or yields no picture, the modal box "Could not open: PATH"
    // says so and the view keeps the video, frame and sizes it had: the
    // next step or tick shows the picture after that frame.
    void load_video(boost::filesystem::path path);

    // Next and Page Down: shows the next frame, at once when it is ready,
    // otherwise as soon as it is; steps asked for in a row are shown one by
    // one, in order. At the end of the video the last frame is repainted.
    // Does nothing at all while no frame has been shown or is loading.
    void advance_frame();

    // A playback tick: shows the next frame if it is ready, else does
    // nothing; and says the playback line on standard error once a second.
    void play_tick();

    // No further frame can come until another load: the video has ended,
    // failed to open or was never loaded, and nothing is under way.
    bool at_end() const;

    // Playback (re)starts: the playback line counts from now.
    void restart_playback_meter();

    // The frame shown, RGB24, frame_width x frame_height; empty before the
    // first load.
    const std::vector<std::uint8_t>& frame_buffer() const;

    // A load is under way (the file is being opened, or its first frame made).
    bool loading() const { return loading_; }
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

    // GTK's themed border rounds its corners into the client area, over the
    // picture's corner pixels; a plain one-pixel line leaves every pixel of
    // the client area to the paint handler.
    wxBorder GetDefaultBorder() const override { return wxBORDER_SIMPLE; }

    std::int64_t frame_width = 0;  // of the video loaded last with success
    std::int64_t frame_height = 0;

    bool show_filtered = false;  // paint the filtered rendering
    std::int32_t levels = 1;     // handed to the filter as they stand
    float threshold = 10.0f;

private:
    std::optional<filter_setting> wanted_filter() const;
    void show(const rendered_picture& next);
    void show_pending_steps();
    void finish_load();
    // The picture the paint should show, or null while its rendering is
    // being made (the paint then keeps what it showed).
    picture_ptr rendering_to_show();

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
    int pending_steps_ = 0;

    picture_ptr current_;           // the frame, as decoded
    picture_ptr current_filtered_;  // its filtered rendering, made with current_setting_
    filter_setting current_setting_;

    wxBitmap bitmap_;            // the part in view of what was painted last
    picture_ptr bitmap_source_;  // the picture it was made from
    wxString bitmap_caption_;
    wxRect bitmap_picture_;  // the placement the bitmap was made for,
    wxRect bitmap_shown_;    // and the part of it in view

    bool fit_ = false;
    int magnification_ = 1;              // 1, 2, 4, 8 or 16 while not fitting
    wxPoint pan_;                        // the picture's top-left corner in client pixels
    std::optional<wxPoint> drag_start_;  // where the left button went down, while it pans
    wxPoint drag_start_pan_;
    int wheel_rotation_ = 0;  // turned but not yet a whole notch

    playback_meter meter_;

    wxDECLARE_DYNAMIC_CLASS(video_frame_ctrl);
    wxDECLARE_EVENT_TABLE();
};

// A file name's bytes as text for the user: UTF-8 where they are, else each
// byte as the character of the same value, so that no name shows empty.
wxString display_name(const std::string& bytes);
