// main_frame: Brisel's one top-level window, with its menus, the frame view,
// the threshold and levels slider rows, the button row and the playback
// timer; and the process-wide pointers through which the command handlers
// reach those widgets.
//
// GUI thread only. The frame is created on the heap and destroyed by the
// toolkit when it is closed; it owns the playback timer.
#pragma once

#include <string>
#include <vector>

#include <wx/frame.h>

class video_frame_ctrl;
class wxSlider;
class wxStaticText;
class wxTimer;
class wxTimerEvent;

enum : int {
    ID_QUIT = 1,
    ID_OPEN_VIDEO = 2,
    ID_THRESHOLD_SLIDER = 3,
    ID_THRESHOLD_LABEL = 4,
    ID_LEVELS_SLIDER = 5,
    ID_LEVELS_LABEL = 6,
    ID_NEXT = 7,
    ID_RUN = 8,
    ID_STOP = 9,
    ID_SWAP = 10,
    ID_PLAY_TIMER = 11,
};

// Set once while the main window is built; they own nothing and must not be
// used once it is destroyed.
extern video_frame_ctrl* g_frame_view;
extern wxTimer* g_play_timer;
extern wxSlider* g_threshold_slider;
extern wxSlider* g_levels_slider;
extern wxStaticText* g_threshold_label;
extern wxStaticText* g_levels_label;

// The program's arguments after its name, as the exact bytes it was given;
// main() sets them before the toolkit starts.
extern std::vector<std::string> g_arguments;

class main_frame : public wxFrame {
public:
    // Builds the window and its children, then applies the command-line rule:
    // one argument is shown in a box, loaded and played; more than one is
    // reported in a box and ignored.
    main_frame(const wxString& title, const wxPoint& position, const wxSize& size, long style);

    // Stops and releases the playback timer, so no tick reaches a window
    // that is gone.
    ~main_frame() override;

    // The commands. Each acts on the view and the timer through the g_
    // pointers; none is skipped.
    void on_open_video(wxCommandEvent& event);         // file dialog, then load_video
    void on_quit(wxCommandEvent& event);               // closes the window, no veto
    void on_about(wxCommandEvent& event);              // the About box
    void on_threshold_changed(wxCommandEvent& event);  // label, then both parameters
    void on_levels_changed(wxCommandEvent& event);     // label, then both parameters
    void on_next(wxCommandEvent& event);               // advance_frame
    void on_run(wxCommandEvent& event);                // timer every 10 ms
    void on_stop(wxCommandEvent& event);               // timer stopped
    void on_swap(wxCommandEvent& event);               // flips show_filtered
    void on_play_timer(wxTimerEvent& event);           // advance_frame

private:
    wxDECLARE_EVENT_TABLE();
};

// Starts playback: the timer every 10 ms, repeating. Run and Return.
void start_playback();

// Flips between the decoded and the filtered rendering. Swap and Space.
void swap_rendering();

// The About box's text: the product, its home page and the toolkit's version.
wxString about_text();
