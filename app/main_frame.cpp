#include "main_frame.h"

#include <wx/button.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/stattext.h>
#include <wx/timer.h>

#include "video_frame_ctrl.h"

video_frame_ctrl* g_frame_view = nullptr;
wxTimer* g_play_timer = nullptr;
wxSlider* g_threshold_slider = nullptr;
wxSlider* g_levels_slider = nullptr;
wxStaticText* g_threshold_label = nullptr;
wxStaticText* g_levels_label = nullptr;
std::vector<std::string> g_arguments;

namespace {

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

void show_message(const wxString& text) {
    wxMessageBox(text, "Message", wxOK | wxCENTRE, nullptr, -1, -1);
}

}  // namespace

main_frame::main_frame(const wxString& title, const wxPoint& position, const wxSize& size,
                       long style)
    : wxFrame(nullptr, wxID_ANY, title, position, size, style, "frame") {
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
        view->SetFont(wxFont(wxNORMAL_FONT->GetPointSize(), wxFONTFAMILY_SWISS,
                             wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, false));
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
    main_sizer->Add(slider_row(g_levels_slider, g_levels_label), 0, wxEXPAND | wxTOP | wxBOTTOM,
                    2);
    main_sizer->Add(buttons, 0, wxEXPAND | wxTOP | wxBOTTOM, 2);
    SetSizer(main_sizer, true);

    SetBackgroundColour(wxColour("WHITE"));

    g_play_timer = new wxTimer(this, ID_PLAY_TIMER);

    if (g_arguments.size() == 1) {
        show_message(display_name(g_arguments[0]));
        g_frame_view->load_video(boost::filesystem::path(g_arguments[0]));
        g_play_timer->Start(playback_period_ms, wxTIMER_CONTINUOUS);
    } else if (g_arguments.size() > 1) {
        show_message(wxString::Format("Got %d args. Note: The profiler can not pass args with spaces.",
                                      static_cast<int>(g_arguments.size())));
    }
}

main_frame::~main_frame() {
    g_play_timer->Stop();
    delete g_play_timer;
}
