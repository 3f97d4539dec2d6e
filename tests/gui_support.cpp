#include "gui_support.h"

#include <unistd.h>

#include <string>

#include <wx/app.h>
#include <wx/utils.h>

#include "support.h"

namespace testing_support {

void pump_events(int ms) {
    for (int waited = 0; waited < ms; waited += 10) {
        while (wxTheApp->Pending()) wxTheApp->Dispatch();
        wxTheApp->ProcessIdle();
        usleep(10000);
    }
}

wxImage capture_client_area(wxWindow* window) {
    window->Refresh();
    window->Update();
    pump_events();
    const wxPoint origin = window->ClientToScreen(wxPoint(0, 0));
    const wxSize size = window->GetClientSize();
    scratch_dir dir;
    const std::string file = (dir / "shot.png").string();
    const command_result shot = run_command(
        {"import", "-window", "root", "-crop",
         std::to_string(size.x) + "x" + std::to_string(size.y) + "+" + std::to_string(origin.x) +
             "+" + std::to_string(origin.y),
         "+repage", "png24:" + file});
    wxImage image;
    if (shot.exit_status == 0) {
        image.LoadFile(file, wxBITMAP_TYPE_PNG);
    }
    return image;
}

}  // namespace testing_support
