// video_frame_ctrl: the control that plays the open video and paints its
// current frame.
//
// Before any successful load it shows the prompt "Open a video file". After
// one it shows the current frame at the top-left corner, as decoded or,
// while show_filtered is set, with each colour channel passed through the
// filter library; the caption "unfiltered" or "filtered" at the bottom
// centre, naming the rendering on screen (the picture as decoded, and so
// "unfiltered", when memory for the filtered rendering could not be had);
// and fills the rest of the client area white with a black line
// just right of and below the picture.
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

    playback_meter meter_;

    wxDECLARE_DYNAMIC_CLASS(video_frame_ctrl);
    wxDECLARE_EVENT_TABLE();
};

// A file name's bytes as text for the user: UTF-8 where they are, else each
// byte as the character of the same value, so that no name shows empty.
wxString display_name(const std::string& bytes);
