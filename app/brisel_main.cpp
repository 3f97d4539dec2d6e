// SPDX-License-Identifier: MIT
// The brisel program: keeps the arguments' exact bytes, then hands the
// process to the toolkit, which runs the app. The toolkit gets stand-ins for
// the arguments it could not take as text (command_line.h).

#include <string>
#include <vector>

#include <wx/app.h>

#include "app.h"
#include "command_line.h"
#include "main_frame.h"

wxIMPLEMENT_APP_NO_MAIN(app);

int main(int argc, char** argv) {
    g_arguments.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::vector<std::string> handed = arguments_for_toolkit(g_arguments);
    std::vector<char*> toolkit_argv = {argc > 0 ? argv[0] : const_cast<char*>("brisel")};
    for (std::string& argument : handed) toolkit_argv.push_back(argument.data());
    toolkit_argv.push_back(nullptr);
    int toolkit_argc = static_cast<int>(toolkit_argv.size()) - 1;
    return wxEntry(toolkit_argc, toolkit_argv.data());
}
