#include "video_frame_ctrl.h"

#include <wx/bitmap.h>
#include <wx/dcclient.h>
#include <wx/image.h>
#include <wx/msgdlg.h>

#include "filter_stage.h"
#include "trel.h"

wxIMPLEMENT_DYNAMIC_CLASS(video_frame_ctrl, wxControl);

wxBEGIN_EVENT_TABLE(video_frame_ctrl, wxControl)
    EVT_PAINT(video_frame_ctrl::on_paint)
    EVT_SIZE(video_frame_ctrl::on_size)
    EVT_ERASE_BACKGROUND(video_frame_ctrl::on_erase_background)
    EVT_MOTION(video_frame_ctrl::on_mouse_motion)
wxEND_EVENT_TABLE()

namespace {

// Draws `caption` centred at the bottom edge of the client area.
void draw_caption(wxDC& dc, const wxSize& client, const wxString& caption) {
    wxCoord text_width = 0;
    wxCoord text_height = 0;
    dc.GetTextExtent(caption, &text_width, &text_height);
    dc.DrawText(caption, client.x / 2 - text_width / 2, client.y - text_height);
}

// The strips right of and below the picture: white, each outlined in black,
// so a black line runs along the picture's right and bottom edges.
void fill_margins(wxDC& dc, std::int64_t frame_width, std::int64_t frame_height) {
    dc.DrawRectangle(static_cast<int>(frame_width), 0, 10000, 10000);
    dc.DrawRectangle(0, static_cast<int>(frame_height), 10000, 10000);
}

}  // namespace

wxString display_name(const std::string& bytes) {
    const wxString utf8 = wxString::FromUTF8(bytes.data(), bytes.size());
    if (!utf8.empty() || bytes.empty()) {
        return utf8;
    }
    return wxString::From8BitData(bytes.data(), bytes.size());
}

video_frame_ctrl::video_frame_ctrl() {
    gpu_init(0);
    gpu_trel_init();
}

video_frame_ctrl::~video_frame_ctrl() {
    gpu_trel_dinit();
    gpu_dinit();
}

void video_frame_ctrl::load_video(boost::filesystem::path path) {
    decoder.close();
    if (!decoder.open(path)) {
        wxMessageBox(wxString::Format("Could not open: %s", display_name(path.generic_string())),
                     "Message", wxOK | wxCENTRE, nullptr, -1, -1);
        return;
    }
    frame_width = decoder.width();
    frame_height = decoder.height();
    frame_buffer.resize(static_cast<std::size_t>(frame_width * frame_height * 3));
    decoder.next_frame(frame_buffer.data());
    SetMinSize(wxSize(static_cast<int>(frame_width), static_cast<int>(frame_height)));
    Refresh(true, nullptr);
}

void video_frame_ctrl::advance_frame() {
    if (frame_buffer.empty()) {
        return;
    }
    decoder.next_frame(frame_buffer.data());
    Refresh(true, nullptr);
    // Paint now: GTK runs its repaints below the priority of timers, so a
    // 10 ms playback timer whose ticks take longer than that would starve
    // them, and the pictures would be decoded but never shown.
    Update();
}

void video_frame_ctrl::on_paint(wxPaintEvent&) {
    wxPaintDC dc(this);
    // GTK's paint DC does not start with these; the drawing below relies on them.
    dc.SetPen(wxPen(*wxBLACK, 1, wxPENSTYLE_SOLID));
    dc.SetBrush(wxBrush(*wxWHITE, wxBRUSHSTYLE_SOLID));
    dc.SetTextBackground(*wxWHITE);
    dc.SetBackgroundMode(wxTRANSPARENT);
    dc.SetTextForeground(*wxWHITE);
    const wxSize client = GetClientSize();

    if (frame_buffer.empty()) {
        dc.SetBackgroundMode(wxSOLID);
        dc.SetTextForeground(*wxBLACK);
        fill_margins(dc, frame_width, frame_height);
        draw_caption(dc, client, "Open a video file");
        return;
    }
    // The filtered rendering is made afresh at every paint, into a buffer
    // kept from one paint to the next; frame_buffer itself is never altered.
    std::uint8_t* shown = frame_buffer.data();
    if (show_filtered) {
        filtered_buffer.resize(frame_buffer.size());
        filter_stage.filter(filtered_buffer.data(), frame_buffer.data(),
                            static_cast<std::uint64_t>(frame_width),
                            static_cast<std::uint64_t>(frame_height), levels, threshold);
        shown = filtered_buffer.data();
    }
    {
        const wxImage image(static_cast<int>(frame_width), static_cast<int>(frame_height), shown,
                            true);
        dc.DrawBitmap(wxBitmap(image, -1), 0, 0, true);
        draw_caption(dc, client, show_filtered ? "filtered" : "unfiltered");
    }
    fill_margins(dc, frame_width, frame_height);
}

void video_frame_ctrl::on_size(wxSizeEvent&) { Layout(); }

void video_frame_ctrl::on_erase_background(wxEraseEvent&) {}

void video_frame_ctrl::on_mouse_motion(wxMouseEvent&) {}
