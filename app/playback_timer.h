// SPDX-License-Identifier: MIT
// playback_timer: the playback timer, which ticks every period without
// starving the toolkit.
//
// A repeating toolkit timer whose handler takes longer than its period is
// always due again when the handler returns, and GTK then never reaches its
// idle time, in which closed windows are destroyed and events posted from
// other threads are handled. This timer is armed once per tick instead,
// after the tick's work, for what is left until the next tick is due (at
// least 1 ms), so the toolkit always gets a turn between ticks and ticks
// come every period whenever a tick takes less. While `resting` says that
// no picture can come (the end of the file), it ticks ten times less
// often, so a window at the end of its file costs next to nothing. To its
// users it is a repeating timer: Start
// with a period repeats until Stop, and IsRunning is true between ticks (in
// a tick's own handler the timer has fired and is not yet armed again).
//
// GUI thread only.
#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include <wx/timer.h>

class playback_timer : public wxTimer {
public:
    using wxTimer::wxTimer;

    // Asked after each tick; true slows the ticks down until it says false.
    void rest_while(std::function<bool()> resting) { resting_ = std::move(resting); }

    // The period Start was given; GetInterval tells the wait until the
    // next tick instead, which is less when a tick was late.
    int period_ms() const { return period_ms_; }

    bool Start(int milliseconds = -1, bool one_shot = false) override;
    void Stop() override;
    void Notify() override;

private:
    using clock_type = std::chrono::steady_clock;
    clock_type::time_point next_due_{};
    std::function<bool()> resting_;
    int period_ms_ = 0;
    bool repeating_ = false;
};
