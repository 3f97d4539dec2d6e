// video_frame_ctrl: the control that owns the open video and its current
// frame and paints them.
//
// Before any successful load it shows the prompt "Open a video file". After
// one it shows the current frame at the top-left corner, as decoded or,
// while show_filtered is set, with each colour channel passed through the
// filter library; the caption "unfiltered" or "filtered" at the bottom
// centre; and fills the rest of the client area white with a black line
// just right of and below the picture.
//
// The view sets the filter library up when it is constructed and releases
// it when it is destroyed.
//
// Everything here runs on the GUI thread. The control is created in two
// steps: the default constructor, then wxControl::Create by its parent.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <wx/control.h>

#include "filter_stage.h"
#include "video_decoder.h"

class video_frame_ctrl : public wxControl {
public:
    video_frame_ctrl();
    ~video_frame_ctrl() override;

    // Closes the current video, opens `path` and shows its first frame. When
    // the file cannot be opened, shows the modal box "Could not open: PATH"
    // and keeps the frame and sizes it had; the decoder is then closed, so
    // the old frame no longer changes.
    void load_video(boost::filesystem::path path);

    // Decodes the next frame into frame_buffer and repaints it before it
    // returns; at the end of the video the last frame is repainted. Does
    // nothing at all while no frame has been shown.
    void advance_frame();

    void on_paint(wxPaintEvent& event);
    void on_size(wxSizeEvent& event);
    void on_erase_background(wxEraseEvent& event);
    void on_mouse_motion(wxMouseEvent& event);

    // GTK's themed border rounds its corners into the client area, over the
    // picture's corner pixels; a plain one-pixel line leaves every pixel of
    // the client area to the paint handler.
    wxBorder GetDefaultBorder() const override { return wxBORDER_SIMPLE; }

    video_decoder decoder;                   // the current video
    std::vector<std::uint8_t> frame_buffer;  // RGB24, frame_width x frame_height; empty before the first load
    std::int64_t frame_width = 0;            // of the video loaded last with success
    std::int64_t frame_height = 0;

    bool show_filtered = false;  // paint the filtered rendering
    std::int32_t levels = 1;     // handed to the filter as they stand
    float threshold = 100.0f;

private:
    rgb_frame_filter filter_stage;              // kept, so that painting allocates once a size
    std::vector<std::uint8_t> filtered_buffer;  // the filtered rendering's last picture

    wxDECLARE_DYNAMIC_CLASS(video_frame_ctrl);
    wxDECLARE_EVENT_TABLE();
};

// A file name's bytes as text for the user: UTF-8 where they are, else each
// byte as the character of the same value, so that no name shows empty.
wxString display_name(const std::string& bytes);
