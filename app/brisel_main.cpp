// The brisel program: keeps the arguments' exact bytes, then hands the
// process to the toolkit, which runs the app.

#include <wx/app.h>

#include "app.h"
#include "main_frame.h"

wxIMPLEMENT_APP_NO_MAIN(app);

int main(int argc, char** argv) {
    g_arguments.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
    return wxEntry(argc, argv);
}
