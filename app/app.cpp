#include "app.h"

#include "main_frame.h"
#include "startup.h"

app::~app() = default;

bool app::OnInit() {
    use_executable_directory();
    use_preferred_locale();
    open_console();
    auto* frame = new main_frame("Brisel", wxDefaultPosition, wxSize(800, 600),
                                 wxDEFAULT_FRAME_STYLE | wxFULL_REPAINT_ON_RESIZE);
    frame->Show(true);
    return true;
}
