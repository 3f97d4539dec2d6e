// SPDX-License-Identifier: MIT
// Helpers for tests that look at real windows on the X display.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <wx/frame.h>
#include <wx/image.h>
#include <wx/window.h>

class video_frame_ctrl;

namespace testing_support {

// Lets the toolkit process events, paints included, for about `ms`.
void pump_events(int ms = 200);

// Processes events until `condition` holds, for at most `timeout_ms`;
// returns whether it came to hold.
bool wait_until(const std::function<bool()>& condition, int timeout_ms = 30000);

// Processes events until `view` has done all it was asked (its load, its
// steps, the rendering wanted on screen); fails the test after 30 s.
void wait_until_settled(video_frame_ctrl* view);

// Counts the events of one type that reach `window`, each let go on as
// usual, as wxWidgets' own tests' EventCounter does. GUI thread only; it
// must go before the window does.
class event_counter {
public:
    template <typename EventTag>
    event_counter(wxWindow* window, const EventTag& type)
        : unbind_([this, window, type] { window->Unbind(type, &event_counter::on_event, this); }) {
        window->Bind(type, &event_counter::on_event, this);
    }
    ~event_counter() { unbind_(); }
    event_counter(const event_counter&) = delete;
    event_counter& operator=(const event_counter&) = delete;

    int count() const { return count_; }
    // Processes events until one has come, for at most `timeout_ms`;
    // whether it came.
    bool wait_event(int timeout_ms = 10000) {
        return wait_until([this] { return count_ > 0; }, timeout_ms);
    }

private:
    void on_event(wxEvent& event) {
        ++count_;
        event.Skip();
    }
    std::function<void()> unbind_;
    int count_ = 0;
};

// A bare frame at the screen's top left, shown, whose only child is a view
// made as Brisel's window makes it. `view` is null when its creation failed.
struct framed_view {
    wxFrame* frame = nullptr;
    video_frame_ctrl* view = nullptr;
};
framed_view show_framed_view(const wxString& title, const wxSize& frame_size,
                             const wxSize& view_size);

// The client area of `window` as it is on the screen now.
wxImage capture_client_area(wxWindow* window);

// Pixels of `shot` within `area`, apart from those in `except`, that differ
// from `expected` (RGB24, `width` pixels a row, laid at the shot's top left).
int picture_mismatches(const wxImage& shot, const std::vector<std::uint8_t>& expected, int width,
                       const wxRect& area, const wxRect& except = wxRect());

}  // namespace testing_support

#include <memory>

#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>
#include <wx/textdlg.h>

namespace testing_support {

// For wxTEST_DIALOG: expects a message box, dismisses it with OK and keeps
// its caption and text for the test to look at.
struct seen_message {
    wxString caption;
    wxString text;
};
class expect_message_box : public wxExpectModalBase<wxMessageDialog, expect_message_box> {
public:
    explicit expect_message_box(std::shared_ptr<seen_message> seen) : seen_(std::move(seen)) {}

protected:
    int OnInvoked(wxMessageDialog* dialog) const override {
        seen_->caption = dialog->GetTitle();
        seen_->text = dialog->GetMessage();
        return wxID_OK;
    }

private:
    std::shared_ptr<seen_message> seen_;
};

// For wxTEST_DIALOG: expects a file dialog, keeps the folder and the
// filters it was given and cancels it.
struct seen_file_dialog {
    wxString directory;
    wxString wildcard;
    int filter_index = -1;
};
class expect_file_dialog : public wxExpectModalBase<wxFileDialog, expect_file_dialog> {
public:
    explicit expect_file_dialog(std::shared_ptr<seen_file_dialog> seen) : seen_(std::move(seen)) {}

protected:
    int OnInvoked(wxFileDialog* dialog) const override {
        seen_->directory = dialog->GetDirectory();
        seen_->wildcard = dialog->GetWildcard();
        seen_->filter_index = dialog->GetFilterIndex();
        return wxID_CANCEL;
    }

private:
    std::shared_ptr<seen_file_dialog> seen_;
};

// For wxTEST_DIALOG: expects the go-to box, types `text` into it and
// presses OK.
class enter_text : public wxExpectModalBase<wxTextEntryDialog, enter_text> {
public:
    explicit enter_text(wxString text) : text_(std::move(text)) {}

protected:
    int OnInvoked(wxTextEntryDialog* dialog) const override {
        dialog->SetValue(text_);
        return wxID_OK;
    }

private:
    wxString text_;
};

}  // namespace testing_support
