// SPDX-License-Identifier: MIT
#include "main_frame.h"

#include <cmath>
#include <functional>
#include <string>
#include <utility>

#include <wx/button.h>
#include <wx/dnd.h>
#include <wx/filedlg.h>
#include <wx/iconbndl.h>
#include <wx/image.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/mstream.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>
#include <wx/timer.h>

#include "demuxer_extensions.h"
#include "icon_pngs.h"
#include "playback_timer.h"
#include "video_frame_ctrl.h"

// Set by main_frame's constructor and null again after its destructor; app::FilterEvent() and
// show_status() test it. The window belongs to the frame as its child.
video_frame_ctrl* g_frame_view = nullptr;
// Owned by the frame, whose destructor deletes it. Null while the constructor is still filling the
// window, which show_status() reads as not playing.
wxTimer* g_play_timer = nullptr;
wxSlider* g_threshold_slider = nullptr;
wxSlider* g_levels_slider = nullptr;
wxSlider* g_radius_slider = nullptr;
wxStaticText* g_threshold_label = nullptr;
wxStaticText* g_levels_label = nullptr;
wxStaticText* g_radius_label = nullptr;
// Created after the sliders and labels; until then show_status() does nothing.
wxStatusBar* g_status_bar = nullptr;
// Holds two things in turn: the raw arguments, from main(), until app::OnInit() has read them
// again and put the resolved names in their place.
std::vector<std::string> g_arguments;
// Copied from the command line by app::OnInit() before the frame is made, as the constructor hands
// it to the view.
std::int32_t g_filter_device = TREL_DEVICE_AUTO;
judging_setup g_judging;
// Filled by main() before the toolkit starts, so an unreadable model file ends the program without
// a window. Without --noise it stays empty.
std::optional<given_noise_model> g_noise_model;
// Empty when the current directory could not be read. Also the open dialog's folder when no video
// is open.
boost::filesystem::path g_start_directory;

namespace {

// Files dropped on the window: the first opens as File > Open opens it.
class video_drop_target : public wxFileDropTarget {
public:
    explicit video_drop_target(std::function<void(const boost::filesystem::path&)> open)
        : open_(std::move(open)) {}

    // Names after the first are ignored. False refuses a drop without names, which also guards
    // names[0]; true says the drop was taken, not that the video loaded.
    bool OnDropFiles(wxCoord, wxCoord, const wxArrayString& names) override {
        if (names.empty()) return false;
        open_(boost::filesystem::path(std::string(names[0].fn_str())));
        return true;
    }

private:
    std::function<void(const boost::filesystem::path&)> open_;
};

// About 100 ticks a second at most, each going to play_tick() through on_play_timer().
constexpr int playback_period_ms = 10;

// The parent window owns and deletes the slider; the globals only point to it. The same goes for
// the labels and buttons made below.
wxSlider* make_slider(wxWindow* parent, int id, int value, int minimum, int maximum) {
    return new wxSlider(parent, id, value, minimum, maximum, wxDefaultPosition, wxDefaultSize,
                        wxSL_HORIZONTAL, wxDefaultValidator, "slider");
}

// Starts empty, as show_slider_values() writes the text. The size is fixed so that the slider
// beside it does not depend on the text's length.
wxStaticText* make_label(wxWindow* parent, int id) {
    return new wxStaticText(parent, id, "", wxDefaultPosition, wxSize(slider_label_width, 20), 0,
                            "staticText");
}

// What each slider does, for its tooltip and its label's.
constexpr const char* threshold_tip =
    "Threshold: the standard deviation of the noise the filter removes, in grey levels "
    "(0 to 100); 0 leaves the picture as decoded";
constexpr const char* levels_tip =
    "Levels: how far the filter goes (1 to 10): 1 is its first pass alone, 2 adds a Wiener "
    "pass, 3 a second one; 4 and more make the second one match blocks (slower, closer)";
constexpr const char* radius_tip =
    "Radius: the pictures before and after each one that the filter takes with it (0 to 3, "
    "key r); 0 filters each picture alone, more keeps the noise steadier in time (slower)";

wxButton* make_button(wxWindow* parent, int id, const wxString& label) {
    return new wxButton(parent, id, label, wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                        "button");
}

// Proportion 1 gives the slider all the width that the label, at 0, leaves over.
wxBoxSizer* slider_row(wxSlider* slider, wxStaticText* label) {
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(slider, 1, 0, 0);
    row->Add(label, 0, 0, 0);
    return row;
}

// The program's icon at each size rendered from its SVG, for the window
// manager to pick from.
wxIconBundle program_icons() {
    // AddIcon() can decode a PNG only with this handler registered; the test avoids registering a
    // second one. wxImage takes ownership of it.
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
    wxIconBundle icons;
    for (const icon_png& png : brisel_icon_pngs()) {
        // Reads the icon's bytes where they lie, so each picture needs its own stream.
        wxMemoryInputStream stream(png.data, png.length);
        icons.AddIcon(stream, wxBITMAP_TYPE_PNG);
    }
    return icons;
}

// Modal: the caller goes on only once the user has closed the box.
void show_message(const wxString& text) {
    wxMessageBox(text, "Message", wxOK | wxCENTRE, nullptr, -1, -1);
}

}  // namespace

// Next, Run, Stop and Swap have buttons here and keys in app::FilterEvent(). The view's actions
// are caught as one range, ends included, so an action numbered outside action_fit to
// action_key_overlay would not reach on_view_action() from the menu.
wxBEGIN_EVENT_TABLE(main_frame, wxFrame) EVT_MENU(ID_OPEN_VIDEO, main_frame::on_open_video)
    EVT_MENU(ID_QUIT, main_frame::on_quit) EVT_MENU(wxID_ABOUT, main_frame::on_about)
        EVT_SLIDER(ID_THRESHOLD_SLIDER, main_frame::on_threshold_changed)
            EVT_SLIDER(ID_LEVELS_SLIDER, main_frame::on_levels_changed)
                EVT_SLIDER(ID_RADIUS_SLIDER, main_frame::on_radius_changed)
                    EVT_BUTTON(ID_NEXT, main_frame::on_next) EVT_BUTTON(ID_RUN, main_frame::on_run)
                        EVT_BUTTON(ID_STOP, main_frame::on_stop)
                            EVT_BUTTON(ID_SWAP, main_frame::on_swap)
                                EVT_TIMER(ID_PLAY_TIMER, main_frame::on_play_timer)
                                    EVT_MENU_RANGE(action_fit, action_key_overlay,
                                                   main_frame::on_view_action) wxEND_EVENT_TABLE()

                                        void start_playback() {
    // The meter restarts before the first tick can come, and the status is shown last so that it
    // finds the timer running.
    g_frame_view->controller().restart_playback_meter();
    g_play_timer->Start(playback_period_ms, wxTIMER_CONTINUOUS);
    show_status();
}

// Shared by the Swap button and the space key.
void swap_rendering() {
    g_frame_view->controller().toggle_rendering();
}

// Carries all three sliders' values to their labels and to the controller, whichever one moved,
// then shows the status. It does not repaint the picture: callers that need that call Refresh()
// afterwards.
void show_slider_values() {
    // With a noise model the threshold slider scales it, 10 the model as it is.
    const view_controller::noise_source noise = g_frame_view->controller().noise();
    const int threshold = g_threshold_slider->GetValue();
    if (noise == view_controller::noise_source::threshold) {
        g_threshold_label->SetLabel(wxString::Format("Threshold %d grey levels", threshold));
    } else {
        // A slider at 15 with a model gives "x1.5". FromCDouble() writes a point whatever the
        // locale.
        g_threshold_label->SetLabel(wxString::Format(
            "Noise %s x%s", noise == view_controller::noise_source::estimated ? "auto" : "model",
            wxString::FromCDouble(threshold / 10.0, 1)));
    }
    g_levels_label->SetLabel(wxString::Format("Levels %d", g_levels_slider->GetValue()));
    // Only 1 takes the singular: "Radius 0 pictures", "Radius 1 picture".
    const int radius = g_radius_slider->GetValue();
    g_radius_label->SetLabel(
        wxString::Format("Radius %d picture%s", radius, radius == 1 ? "" : "s"));
    // The controller gets its settings before show_status() asks it for the texts, or the status
    // bar would lag one change behind.
    g_frame_view->controller().set_levels(g_levels_slider->GetValue());
    g_frame_view->controller().set_radius(radius);
    g_frame_view->controller().set_threshold(static_cast<float>(g_threshold_slider->GetValue()));
    show_status();
}

// Can be called at any time in the frame's life: without a view or a bar it returns, and without a
// timer it reports playback as stopped.
void show_status() {
    if (!g_frame_view || !g_status_bar) return;
    const std::vector<std::string> fields =
        g_frame_view->controller().status(g_play_timer && g_play_timer->IsRunning());
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // The file field holds a name's bytes, which need not be UTF-8, so it goes through
        // display_name(); the other fields are read as UTF-8.
        const wxString text = i == view_controller::status_file
                                  ? display_name(fields[i])
                                  : wxString::FromUTF8(fields[i].c_str());
        const int field = static_cast<int>(i);
        // Sets only the fields whose text has changed. The field's index must exist in the bar, so
        // status() may return no more than status_field_count texts.
        if (g_status_bar->GetStatusText(field) != text) g_status_bar->SetStatusText(text, field);
    }
}

// "/v/clip.mp4" gives "/v"; an empty path, meaning no current video, has no parent and gives the
// start directory.
wxString open_dialog_directory(const boost::filesystem::path& current_video,
                               const boost::filesystem::path& start_directory) {
    const boost::filesystem::path folder = current_video.parent_path();
    // The file names' own conversion, which maps bytes that are not text
    // and back unchanged.
    return wxString(folder.empty() ? start_directory.c_str() : folder.c_str(), *wxConvFileName);
}

wxString open_dialog_wildcard() {
    // GTK matches the patterns case by case: CLIP.MP4 needs *.MP4.
    wxString patterns;
    for (const std::string& extension : demuxer_extensions()) {
        const wxString lower(extension);
        // "mp4" gives "*.mp4;*.MP4". Mixed case such as "Clip.Mp4" matches neither and shows only
        // under "All files".
        for (const wxString& each : {lower, lower.Upper()}) {
            if (!patterns.empty()) patterns += ";";
            patterns += "*." + each;
        }
    }
    // The dialog takes pairs of description and patterns and starts with the first, so videos are
    // the default. With no extensions known, only "All files" is offered.
    return (patterns.empty() ? wxString() : "Video files|" + patterns + "|") + "All files|*";
}

// The version is a macro, fixed when the program is built.
wxString about_text() {
    return wxString("Brisel\n\n") + wxVERSION_STRING;
}

// The order matters: the view comes first, as the rest talks to its controller; then the sliders
// and labels that show_slider_values() reads; then the status bar and the callbacks; last the
// judging setup and the video, when everything they report to exists.
main_frame::main_frame(const wxString& title, const wxPoint& position, const wxSize& size,
                       long style)
    : wxFrame(nullptr, wxID_ANY, title, position, size, style, "frame") {
    SetIcons(program_icons());
    auto* file_menu = new wxMenu;
    file_menu->Append(ID_OPEN_VIDEO, "Open Video\tCtrl-O", "Open a video file");
    file_menu->Append(ID_QUIT, "E&xit\tAlt-X", "Quit this program");
    auto* view_menu = new wxMenu;
    for (const view_menu_item& item : view_menu_items()) {
        // An entry without a label marks a separator.
        if (!item.label) {
            view_menu->AppendSeparator();
            continue;
        }
        // The key stands in parentheses and not after a tab, so the menu makes no accelerator of
        // it; such keys reach the view directly or through app::FilterEvent().
        view_menu->Append(item.id, wxString::Format("%s (%s)", item.label, item.key));
    }
    auto* help_menu = new wxMenu;
    help_menu->Append(wxID_ABOUT, "&About...\tF1", "Show about dialog");
    // Not a help handler of its own: the id lies in the range that goes to on_view_action().
    help_menu->Append(action_key_overlay, "Keys (?)", "Show the keys over the view");
    auto* menu_bar = new wxMenuBar;
    menu_bar->Append(file_menu, "&File");
    menu_bar->Append(view_menu, "&View");
    menu_bar->Append(help_menu, "&Help");
    SetMenuBar(menu_bar);

    auto* main_sizer = new wxBoxSizer(wxVERTICAL);

    auto* view = new video_frame_ctrl;
    g_frame_view = view;
    // wxWANTS_CHARS lets the view itself receive keys such as Return and Tab, which the toolkit
    // would otherwise use for moving between controls.
    if (view->Create(this, wxID_ANY, wxDefaultPosition, wxSize(800, 600),
                     wxCLIP_CHILDREN | wxWANTS_CHARS, wxDefaultValidator, "video_frame_ctrl")) {
        view->SetBackgroundColour(*wxWHITE);
        view->SetFont(wxFont(wxNORMAL_FONT->GetPointSize(), wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL,
                             wxFONTWEIGHT_NORMAL, false));
    }
    main_sizer->Add(view, 1, wxEXPAND, 0);
    // Given before any video is opened further down.
    view->controller().use_filter_device(g_filter_device);

    // Starts at 10, which is 10 grey levels for a plain threshold and x1.0, the model as it is,
    // when there is a noise model.
    g_threshold_slider = make_slider(this, ID_THRESHOLD_SLIDER, 10, 0, 100);
    g_threshold_label = make_label(this, ID_THRESHOLD_LABEL);
    g_levels_slider = make_slider(this, ID_LEVELS_SLIDER, 1, 1, 10);
    g_levels_label = make_label(this, ID_LEVELS_LABEL);
    g_radius_slider = make_slider(this, ID_RADIUS_SLIDER, 0, 0, TREL_MAX_RADIUS);
    g_radius_label = make_label(this, ID_RADIUS_LABEL);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    // The order here is the order from left to right.
    for (const auto& [id, label] : {std::pair{ID_NEXT, "Next"}, std::pair{ID_RUN, "Run"},
                                    std::pair{ID_STOP, "Stop"}, std::pair{ID_SWAP, "Swap"}}) {
        buttons->Add(make_button(this, id, label), 0, wxLEFT | wxRIGHT, 2);
    }

    main_sizer->Add(slider_row(g_threshold_slider, g_threshold_label), 0,
                    wxEXPAND | wxTOP | wxBOTTOM, 2);
    main_sizer->Add(slider_row(g_levels_slider, g_levels_label), 0, wxEXPAND | wxTOP | wxBOTTOM, 2);
    main_sizer->Add(slider_row(g_radius_slider, g_radius_label), 0, wxEXPAND | wxTOP | wxBOTTOM, 2);
    main_sizer->Add(buttons, 0, wxEXPAND | wxTOP | wxBOTTOM, 2);
    // The frame takes ownership of the sizer, and with it of the rows added to it.
    SetSizer(main_sizer, true);
    for (wxWindow* window :
         {static_cast<wxWindow*>(g_threshold_slider), static_cast<wxWindow*>(g_threshold_label)})
        window->SetToolTip(threshold_tip);
    for (wxWindow* window :
         {static_cast<wxWindow*>(g_levels_slider), static_cast<wxWindow*>(g_levels_label)})
        window->SetToolTip(levels_tip);
    for (wxWindow* window :
         {static_cast<wxWindow*>(g_radius_slider), static_cast<wxWindow*>(g_radius_label)})
        window->SetToolTip(radius_tip);

    // The state as it stands, below everything else (the info line stays
    // for full-screen use).
    g_status_bar = CreateStatusBar(view_controller::status_field_count, wxSTB_DEFAULT_STYLE,
                                   wxID_ANY, "statusBar");
    // The measures' field takes room only when there is something to measure or compare.
    const bool judging =
        !g_judging.reference.empty() || g_judging.noise_sigma || !g_judging.compare.empty();
    // Negative widths are shares of the room, 0 is no pixels at all. The first eight add up to 21,
    // so with judging on, the measures' field gets 12 parts of 33. A field added to the
    // enumeration without a width here would get 0 and stay hidden.
    const int widths[view_controller::status_field_count] = {
        -3, -3, -2, -3, -3, -2, -1, -4, judging ? -12 : 0};
    g_status_bar->SetStatusWidths(view_controller::status_field_count, widths);
    view->on_state_shown(show_status);
    // x swaps the setting with B, r steps the radius: the sliders show the new one.
    view->on_setting_changed([] {
        const view_controller& shown = g_frame_view->controller();
        // The slider holds whole numbers, so 7.6 shows as 8; show_slider_values() then sends the
        // slider's value back, and the controller holds 8 too.
        g_threshold_slider->SetValue(static_cast<int>(std::lround(shown.threshold())));
        g_levels_slider->SetValue(shown.levels());
        g_radius_slider->SetValue(shown.radius());
        // Setting a slider from code sends no slider event, so the labels and the status have to
        // be brought up to date here.
        show_slider_values();
        g_frame_view->Refresh(true, nullptr);
    });

    SetBackgroundColour(wxColour("WHITE"));
    // Fills the labels for the first time and gives the controller its starting settings, before a
    // video is opened.
    show_slider_values();

    // The window owns the drop target, which therefore does not outlive the `this` it captures.
    SetDropTarget(
        new video_drop_target([this](const boost::filesystem::path& path) { open_video(path); }));

    auto* timer = new playback_timer(this, ID_PLAY_TIMER);
    // Tests the view first because the destructor sets it to null.
    timer->rest_while([] { return g_frame_view && g_frame_view->controller().at_end(); });
    g_play_timer = timer;

    view_controller& shown = view->controller();
    // Tests whether --add-noise was given, not its size: `--add-noise 0` counts, and still makes
    // the video its own reference.
    if (g_judging.noise_sigma)
        shown.set_noise(gaussian_noise{*g_judging.noise_sigma, g_judging.seed});
    if (!g_judging.reference.empty() || g_judging.noise_sigma)
        shown.set_reference(g_judging.reference);  // empty: the video itself, before the noise
    if (!g_judging.compare.empty()) shown.set_compare(g_judging.compare);
    if (g_noise_model) shown.set_given_noise_model(g_noise_model->model, g_noise_model->name);
    // Exactly one name is opened and played, once its message is closed. Several names open
    // nothing and are only counted; none leaves the window empty.
    if (g_arguments.size() == 1) {
        show_message(display_name(g_arguments[0]));
        open_video(g_arguments[0]);
        start_playback();
    } else if (g_arguments.size() > 1) {
        show_message(
            wxString::Format("Got %d args. Note: The profiler can not pass args with spaces.",
                             static_cast<int>(g_arguments.size())));
    }
}

main_frame::~main_frame() {
    // The timer is no child window, so the toolkit does not delete it with the frame. It is
    // stopped first, so that no tick is due while it goes.
    g_play_timer->Stop();
    delete g_play_timer;
    // Nothing may reach the widgets once they are gone (the key filter looks).
    g_play_timer = nullptr;
    // The child windows are destroyed by the base class after this body, and may still cause
    // events meanwhile; the null pointers make app::FilterEvent() and show_status() pass over
    // them.
    g_frame_view = nullptr;
    g_threshold_slider = g_levels_slider = g_radius_slider = nullptr;
    g_threshold_label = g_levels_label = g_radius_label = nullptr;
    g_status_bar = nullptr;
}

void main_frame::open_video(const boost::filesystem::path& path) {
    // Kept whether or not the load succeeds; on_open_video() asks the controller before it trusts
    // this as the current video.
    video_path_ = path;
    g_frame_view->controller().load_video(path);
}

void main_frame::on_open_video(wxCommandEvent&) {
    // A load gives up the video before it, so after one that failed there
    // is no current video.
    const boost::filesystem::path current =
        g_frame_view->controller().video_open() ? video_path_ : boost::filesystem::path();
    // No must-exist flag: a typed name of a missing file is load_video's to reject.
    wxFileDialog dialog(this, "Open video file", open_dialog_directory(current, g_start_directory),
                        "", open_dialog_wildcard(), wxFD_OPEN, wxDefaultPosition, wxDefaultSize,
                        "filedlg");
    if (dialog.ShowModal() == wxID_OK) {
        // fn_str() gives the name back as file name bytes, so names that are not plain text reach
        // the loader as they are on disk. Cancelling leaves the current video alone.
        open_video(boost::filesystem::path(std::string(dialog.GetPath().fn_str())));
    }
}

void main_frame::on_quit(wxCommandEvent&) {
    // True means the closing cannot be vetoed.
    Close(true);
}

void main_frame::on_about(wxCommandEvent&) {
    wxMessageBox(about_text(), "About", wxOK | wxICON_INFORMATION, this);
}

// The event's own value is not read, since show_slider_values() takes it from the slider. The
// repaint follows, so that the view draws with the new setting; the two handlers below work the
// same way.
void main_frame::on_threshold_changed(wxCommandEvent&) {
    show_slider_values();
    g_frame_view->Refresh(true, nullptr);
}

void main_frame::on_levels_changed(wxCommandEvent&) {
    show_slider_values();
    g_frame_view->Refresh(true, nullptr);
}

void main_frame::on_radius_changed(wxCommandEvent&) {
    show_slider_values();
    g_frame_view->Refresh(true, nullptr);
}

void main_frame::on_next(wxCommandEvent&) {
    // Leaves the timer alone, so a playback under way is not stopped here.
    g_frame_view->controller().advance_frame();
}

void main_frame::on_run(wxCommandEvent&) {
    start_playback();
}

void main_frame::on_stop(wxCommandEvent&) {
    // Stopped before the status is shown, which asks the timer whether it runs. Escape takes the
    // same two steps in app::FilterEvent().
    g_play_timer->Stop();
    show_status();
}

void main_frame::on_view_action(wxCommandEvent& event) {
    // The menu items' ids are the action numbers themselves, so no translation is needed; a new
    // item's id must be an action do_action() knows.
    g_frame_view->do_action(event.GetId());
}

void main_frame::on_swap(wxCommandEvent&) {
    swap_rendering();
}

void main_frame::on_play_timer(wxTimerEvent&) {
    g_frame_view->controller().play_tick();
}
