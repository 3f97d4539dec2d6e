// SPDX-License-Identifier: MIT
// The brisel program: keeps the arguments' exact bytes and reads its own
// options, answering --help, --version and a usage error before the
// toolkit starts (they need no display); then hands the process to the
// toolkit, which runs the app. The toolkit gets its own options and the
// names before `--`, with stand-ins for those it could not take as text
// (command_line.h).

#include <cstdio>
#include <string>
#include <vector>

#include <wx/app.h>

#include "app.h"
#include "command_line.h"
#include "main_frame.h"

wxIMPLEMENT_APP_NO_MAIN(app);

int main(int argc, char** argv) {
    g_arguments.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
    const command_line read = read_command_line(g_arguments);
    switch (read.asked) {
        case command_line::outcome::help: std::fputs(usage_text(), stdout); return 0;
        case command_line::outcome::version: std::puts("brisel " BRISEL_VERSION); return 0;
        case command_line::outcome::usage_error:
            std::fprintf(stderr, "brisel: %s\n%s", read.error.c_str(), usage_text());
            return 2;
        case command_line::outcome::run: break;
    }
    if (!read.noise_file.empty()) {
        trel_noise_model model;
        std::string error;
        if (!read_noise_model_file(read.noise_file, model, error)) {
            std::fprintf(stderr, "brisel: option '--noise': %s\n", error.c_str());
            return 2;
        }
        g_noise_model = given_noise_model{model, read.noise_file};
    }
    std::vector<std::string> handed = arguments_for_toolkit(read.for_toolkit);
    std::vector<char*> toolkit_argv = {argc > 0 ? argv[0] : const_cast<char*>("brisel")};
    for (std::string& argument : handed) toolkit_argv.push_back(argument.data());
    toolkit_argv.push_back(nullptr);
    int toolkit_argc = static_cast<int>(toolkit_argv.size()) - 1;
    return wxEntry(toolkit_argc, toolkit_argv.data());
}
