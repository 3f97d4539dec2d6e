// playback_timer: the playback timer, which ticks every period without
// starving the toolkit.
//
// A repeating toolkit timer whose handler takes longer than its period is
// always due again when the handler returns, and GTK then never reaches its
// idle time, in which closed windows are destroyed and events posted from
// other threads are handled. This timer is armed once per tick instead,
// after the tick's work, for what is left of the period (at least 1 ms), so
// the toolkit always gets a turn between ticks and the period stays 10 ms
// whenever a tick takes less. To its users it is a repeating timer: Start
// with a period repeats until Stop, and IsRunning stays true meanwhile.
//
// GUI thread only.
#pragma once

#include <wx/timer.h>

class playback_timer : public wxTimer {
public:
    using wxTimer::wxTimer;

    bool Start(int milliseconds = -1, bool one_shot = false) override;
    void Stop() override;
    void Notify() override;

private:
    int period_ms_ = 0;
    bool repeating_ = false;
};
