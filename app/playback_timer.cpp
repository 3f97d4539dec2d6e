// SPDX-License-Identifier: MIT
#include "playback_timer.h"

#include <algorithm>

bool playback_timer::Start(int milliseconds, bool one_shot) {
    if (milliseconds > 0) period_ms_ = milliseconds;
    if (period_ms_ <= 0) period_ms_ = GetInterval();
    repeating_ = !one_shot;
    next_due_ = clock_type::now() + std::chrono::milliseconds(period_ms_);
    return wxTimer::Start(period_ms_, wxTIMER_ONE_SHOT);
}

void playback_timer::Stop() {
    repeating_ = false;
    wxTimer::Stop();
}

void playback_timer::Notify() {
    wxTimer::Notify();                       // the tick's handler, paint included
    if (!repeating_ || IsRunning()) return;  // stopped, or started anew by the handler
    // Ticks keep to the period's grid, so the toolkit's lateness in firing
    // does not add up; ticks that fell due while the handler ran are not
    // made up.
    const bool resting = resting_ && resting_();
    const auto period = std::chrono::milliseconds(resting ? 10 * period_ms_ : period_ms_);
    const auto now = clock_type::now();
    next_due_ += period;
    if (next_due_ <= now) next_due_ = now + std::chrono::milliseconds(1);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_due_ - now);
    wxTimer::Start(std::max<int>(1, static_cast<int>(wait.count())), wxTIMER_ONE_SHOT);
}
