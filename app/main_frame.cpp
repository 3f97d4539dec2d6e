// SPDX-License-Identifier: MIT
#include "main_frame.h"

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
#include <wx/timer.h>

#include "demuxer_extensions.h"
#include "icon_pngs.h"
#include "playback_timer.h"
#include "video_frame_ctrl.h"

video_frame_ctrl* g_frame_view = nullptr;
wxTimer* g_play_timer = nullptr;
wxSlider* g_threshold_slider = nullptr;
wxSlider* g_levels_slider = nullptr;
wxStaticText* g_threshold_label = nullptr;
wxStaticText* g_levels_label = nullptr;
std::vector<std::string> g_arguments;
boost::filesystem::path g_start_directory;

namespace {

// Files dropped on the window: the first opens as File > Open opens it.
class video_drop_target : public wxFileDropTarget {
public:
    explicit video_drop_target(std::function<void(const boost::filesystem::path&)> open)
        : open_(std::move(open)) {}

    bool OnDropFiles(wxCoord, wxCoord, const wxArrayString& names) override {
        if (names.empty()) return false;
        open_(boost::filesystem::path(std::string(names[0].fn_str())));
        return true;
    }

private:
    std::function<void(const boost::filesystem::path&)> open_;
};

constexpr int playback_period_ms = 10;

wxSlider* make_slider(wxWindow* parent, int id, int value, int minimum, int maximum) {
    return new wxSlider(parent, id, value, minimum, maximum, wxDefaultPosition, wxDefaultSize,
                        wxSL_HORIZONTAL, wxDefaultValidator, "slider");
}

wxStaticText* make_label(wxWindow* parent, int id) {
    return new wxStaticText(parent, id, "", wxDefaultPosition, wxSize(100, 20), 0, "staticText");
}

wxButton* make_button(wxWindow* parent, int id, const wxString& label) {
    return new wxButton(parent, id, label, wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                        "button");
}

wxBoxSizer* slider_row(wxSlider* slider, wxStaticText* label) {
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(slider, 1, 0, 0);
    row->Add(label, 0, 0, 0);
    return row;
}

// The program's icon at each size rendered from its SVG, for the window
// manager to pick from.
wxIconBundle program_icons() {
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
    wxIconBundle icons;
    for (const icon_png& png : brisel_icon_pngs()) {
        wxMemoryInputStream stream(png.data, png.length);
        icons.AddIcon(stream, wxBITMAP_TYPE_PNG);
    }
    return icons;
}

void show_message(const wxString& text) {
    wxMessageBox(text, "Message", wxOK | wxCENTRE, nullptr, -1, -1);
}

}  // namespace

wxBEGIN_EVENT_TABLE(main_frame, wxFrame) EVT_MENU(ID_OPEN_VIDEO, main_frame::on_open_video)
    EVT_MENU(ID_QUIT, main_frame::on_quit) EVT_MENU(wxID_ABOUT, main_frame::on_about)
        EVT_SLIDER(ID_THRESHOLD_SLIDER, main_frame::on_threshold_changed)
            EVT_SLIDER(ID_LEVELS_SLIDER, main_frame::on_levels_changed)
                EVT_BUTTON(ID_NEXT, main_frame::on_next) EVT_BUTTON(ID_RUN, main_frame::on_run)
                    EVT_BUTTON(ID_STOP, main_frame::on_stop)
                        EVT_BUTTON(ID_SWAP, main_frame::on_swap)
                            EVT_TIMER(ID_PLAY_TIMER, main_frame::on_play_timer) wxEND_EVENT_TABLE()

                                void start_playback() {
    g_frame_view->controller().restart_playback_meter();
    g_play_timer->Start(playback_period_ms, wxTIMER_CONTINUOUS);
}

void swap_rendering() {
    g_frame_view->controller().toggle_rendering();
}

void show_slider_values() {
    g_threshold_label->SetLabel(wxString::Format("%d", g_threshold_slider->GetValue()));
    g_levels_label->SetLabel(wxString::Format("%d", g_levels_slider->GetValue()));
    g_frame_view->controller().set_levels(g_levels_slider->GetValue());
    g_frame_view->controller().set_threshold(static_cast<float>(g_threshold_slider->GetValue()));
}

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
        for (const wxString& each : {lower, lower.Upper()}) {
            if (!patterns.empty()) patterns += ";";
            patterns += "*." + each;
        }
    }
    return (patterns.empty() ? wxString() : "Video files|" + patterns + "|") + "All files|*";
}

wxString about_text() {
    return wxString("Brisel\n\n") + wxVERSION_STRING;
}

main_frame::main_frame(const wxString& title, const wxPoint& position, const wxSize& size,
                       long style)
    : wxFrame(nullptr, wxID_ANY, title, position, size, style, "frame") {
    SetIcons(program_icons());
    auto* file_menu = new wxMenu;
    file_menu->Append(ID_OPEN_VIDEO, "Open Video\tCtrl-O", "Open a video file");
    file_menu->Append(ID_QUIT, "E&xit\tAlt-X", "Quit this program");
    auto* help_menu = new wxMenu;
    help_menu->Append(wxID_ABOUT, "&About...\tF1", "Show about dialog");
    auto* menu_bar = new wxMenuBar;
    menu_bar->Append(file_menu, "&File");
    menu_bar->Append(help_menu, "&Help");
    SetMenuBar(menu_bar);

    auto* main_sizer = new wxBoxSizer(wxVERTICAL);

    auto* view = new video_frame_ctrl;
    g_frame_view = view;
    if (view->Create(this, wxID_ANY, wxDefaultPosition, wxSize(800, 600),
                     wxCLIP_CHILDREN | wxWANTS_CHARS, wxDefaultValidator, "video_frame_ctrl")) {
        view->SetBackgroundColour(*wxWHITE);
        view->SetFont(wxFont(wxNORMAL_FONT->GetPointSize(), wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL,
                             wxFONTWEIGHT_NORMAL, false));
    }
    main_sizer->Add(view, 1, wxEXPAND, 0);

    g_threshold_slider = make_slider(this, ID_THRESHOLD_SLIDER, 10, 0, 100);
    g_threshold_label = make_label(this, ID_THRESHOLD_LABEL);
    g_levels_slider = make_slider(this, ID_LEVELS_SLIDER, 1, 1, 10);
    g_levels_label = make_label(this, ID_LEVELS_LABEL);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    for (const auto& [id, label] : {std::pair{ID_NEXT, "Next"}, std::pair{ID_RUN, "Run"},
                                    std::pair{ID_STOP, "Stop"}, std::pair{ID_SWAP, "Swap"}}) {
        buttons->Add(make_button(this, id, label), 0, wxLEFT | wxRIGHT, 2);
    }

    main_sizer->Add(slider_row(g_threshold_slider, g_threshold_label), 0,
                    wxEXPAND | wxTOP | wxBOTTOM, 2);
    main_sizer->Add(slider_row(g_levels_slider, g_levels_label), 0, wxEXPAND | wxTOP | wxBOTTOM, 2);
    main_sizer->Add(buttons, 0, wxEXPAND | wxTOP | wxBOTTOM, 2);
    SetSizer(main_sizer, true);

    SetBackgroundColour(wxColour("WHITE"));
    show_slider_values();

    SetDropTarget(
        new video_drop_target([this](const boost::filesystem::path& path) { open_video(path); }));

    auto* timer = new playback_timer(this, ID_PLAY_TIMER);
    timer->rest_while([] { return g_frame_view && g_frame_view->controller().at_end(); });
    g_play_timer = timer;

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
    g_play_timer->Stop();
    delete g_play_timer;
    // Nothing may reach the widgets once they are gone (the key filter looks).
    g_play_timer = nullptr;
    g_frame_view = nullptr;
    g_threshold_slider = g_levels_slider = nullptr;
    g_threshold_label = g_levels_label = nullptr;
}

void main_frame::open_video(const boost::filesystem::path& path) {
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
        open_video(boost::filesystem::path(std::string(dialog.GetPath().fn_str())));
    }
}

void main_frame::on_quit(wxCommandEvent&) {
    Close(true);
}

void main_frame::on_about(wxCommandEvent&) {
    wxMessageBox(about_text(), "About", wxOK | wxICON_INFORMATION, this);
}

void main_frame::on_threshold_changed(wxCommandEvent&) {
    show_slider_values();
    g_frame_view->Refresh(true, nullptr);
}

void main_frame::on_levels_changed(wxCommandEvent&) {
    show_slider_values();
    g_frame_view->Refresh(true, nullptr);
}

void main_frame::on_next(wxCommandEvent&) {
    g_frame_view->controller().advance_frame();
}

void main_frame::on_run(wxCommandEvent&) {
    start_playback();
}

void main_frame::on_stop(wxCommandEvent&) {
    g_play_timer->Stop();
}

void main_frame::on_swap(wxCommandEvent&) {
    swap_rendering();
}

void main_frame::on_play_timer(wxTimerEvent&) {
    g_frame_view->controller().play_tick();
}
