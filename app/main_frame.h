// SPDX-License-Identifier: MIT
// main_frame: Brisel's one top-level window, with its menus (File, View:
// every view key as an item, Help), the frame view, the threshold and levels
// slider rows, the button row, the status bar and the playback timer; and the process-wide pointers
// through which the command handlers reach those widgets.
//
// GUI thread only. The frame is created on the heap and destroyed by the
// toolkit when it is closed; it owns the playback timer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <wx/frame.h>
#include <boost/filesystem/path.hpp>

#include "trel.h"

class video_frame_ctrl;
class wxSlider;
class wxStaticText;
class wxStatusBar;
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
    ID_RADIUS_SLIDER = 12,
    ID_RADIUS_LABEL = 13,
};

// Set once while the main window is built; they own nothing and must not be
// used once it is destroyed.
extern video_frame_ctrl* g_frame_view;
extern wxTimer* g_play_timer;
extern wxSlider* g_threshold_slider;
extern wxSlider* g_levels_slider;
extern wxSlider* g_radius_slider;
extern wxStaticText* g_threshold_label;
extern wxStaticText* g_levels_label;
extern wxStaticText* g_radius_label;
extern wxStatusBar* g_status_bar;

// The width of the labels right of the sliders, which name them and say
// their values with the unit.
constexpr int slider_label_width = 170;

// The program's arguments after its name, as the exact bytes it was given.
// main() sets them all before the toolkit starts; the app's start-up keeps
// the names among them, those the toolkit left and those after `--` (see
// command_line.h), resolved against g_start_directory, before it builds
// the main window.
extern std::vector<std::string> g_arguments;

// The OpenCL device the view filters on, --device's (command_line::device);
// the app's start-up sets it before it builds the main window.
extern std::int32_t g_filter_device;

// What the command line asks the view to judge the video against
// (command_line.h's --reference, --add-noise, --seed and --compare), the
// names resolved as g_arguments' are; set with them. The main window gives
// them to the view before it loads its argument; none given, it is as
// without them.
struct judging_setup {
    std::string reference;
    std::string compare;
    std::optional<double> noise_sigma;
    std::uint64_t seed = 0;
};
extern judging_setup g_judging;

// The noise model --noise FILE gives, read by main() before the toolkit
// starts (`name` the file's, as given); the main window gives it to the
// view, which filters for it from the start. None without --noise.
struct given_noise_model {
    trel_noise_model model;
    std::string name;
};
extern std::optional<given_noise_model> g_noise_model;

// The working directory the program was started in, before it became the
// executable's own; empty when it could not be told. The file dialog opens
// there while no video is open.
extern boost::filesystem::path g_start_directory;

class main_frame : public wxFrame {
public:
    // Builds the window with the program's icon and its children, the labels
    // showing their sliders' values and the view filtering with them, and a
    // drop target that opens the first file dropped on the window as File >
    // Open does; then applies the command-line rule: one argument is shown
    // in a box, loaded and played; more than one is reported in a box and
    // ignored.
    main_frame(const wxString& title, const wxPoint& position, const wxSize& size, long style);

    // Stops and releases the playback timer, so no tick reaches a window
    // that is gone.
    ~main_frame() override;

    // The commands. Each acts on the view (through its controller) and the
    // timer through the g_ pointers; none is skipped.
    void on_open_video(wxCommandEvent& event);         // file dialog, then open_video
    void on_quit(wxCommandEvent& event);               // closes the window, no veto
    void on_about(wxCommandEvent& event);              // the About box
    void on_threshold_changed(wxCommandEvent& event);  // show_slider_values, repaint
    void on_levels_changed(wxCommandEvent& event);     // show_slider_values, repaint
    void on_radius_changed(wxCommandEvent& event);     // show_slider_values, repaint
    void on_next(wxCommandEvent& event);               // advance_frame
    void on_run(wxCommandEvent& event);                // timer every 10 ms
    void on_stop(wxCommandEvent& event);               // timer stopped
    void on_swap(wxCommandEvent& event);               // swap_rendering
    void on_play_timer(wxTimerEvent& event);           // advance_frame
    void on_view_action(wxCommandEvent& event);        // the View menu's, and Help > Keys

private:
    // Loads `path` into the view and keeps it as the video the file dialog
    // starts from.
    void open_video(const boost::filesystem::path& path);

    boost::filesystem::path video_path_;  // loaded last through open_video

    wxDECLARE_EVENT_TABLE();
};

// Starts playback: the timer every 10 ms, repeating. Run and Return.
void start_playback();

// Flips between the decoded and the filtered rendering. Swap and Space.
void swap_rendering();

// The labels name their sliders and show their values with the unit
// ("Threshold 10 grey levels", "Levels 1", "Radius 0 pictures"), and the
// view filters with them.
void show_slider_values();

// The status bar shows the view's state as it stands (view_controller::
// status), each field set only when its text changed.
void show_status();

// The folder the file dialog opens in: that of `current_video` when there is
// one (not empty), else `start_directory`. As text the dialog takes, which
// gives back the same bytes.
wxString open_dialog_directory(const boost::filesystem::path& current_video,
                               const boost::filesystem::path& start_directory);

// The file dialog's filters: "Video files", every extension libavformat's
// demuxers read, in lower and in upper case, first; then "All files".
wxString open_dialog_wildcard();

// The About box's text: the product's name and the toolkit's version (the
// project has no home page to show).
wxString about_text();
