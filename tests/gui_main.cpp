// SPDX-License-Identifier: MIT
// main() of the in-process GUI tests: starts the toolkit with Brisel's own
// app (its key filter included) minus its start-up, runs the tests on the
// GUI thread, then shuts it down. Listing the tests needs no display.

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/debug.h>
#include <wx/evtloop.h>
#include <wx/image.h>

#include "app.h"

// No working directory, console or main window: each test builds its own.
// Outside any anonymous namespace, as the application macro defines
// wxGetApp() for it.
class test_app : public app {
public:
    bool OnInit() override { return true; }
};

wxIMPLEMENT_APP_NO_MAIN(test_app);

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) {
        return RUN_ALL_TESTS();
    }
    if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) {
        return 1;
    }
    // A failed toolkit assertion, such as an unmet dialog expectation, is a
    // test failure, not a modal box that would hang the run.
    wxSetAssertHandler([](const wxString& file, int line, const wxString& function,
                          const wxString& condition, const wxString& message) {
        ADD_FAILURE_AT(file.utf8_str(), line) << function << ": " << condition << " " << message;
    });
    wxInitAllImageHandlers();  // before any image is saved or loaded, or an error box blocks
    int result = 0;
    {
        // The tests pump events themselves; this loop is what they pump.
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        result = RUN_ALL_TESTS();
    }
    wxTheApp->OnExit();
    wxEntryCleanup();
    return result;
}
