#include "playback_timer.h"

#include <algorithm>
#include <chrono>

bool playback_timer::Start(int milliseconds, bool one_shot) {
    if (milliseconds > 0) period_ms_ = milliseconds;
    if (period_ms_ <= 0) period_ms_ = GetInterval();
    repeating_ = !one_shot;
    return wxTimer::Start(period_ms_, wxTIMER_ONE_SHOT);
}

void playback_timer::Stop() {
    repeating_ = false;
    wxTimer::Stop();
}

void playback_timer::Notify() {
    const auto start = std::chrono::steady_clock::now();
    wxTimer::Notify();                       // the tick's handler, paint included
    if (!repeating_ || IsRunning()) return;  // stopped, or started anew by the handler
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    const int rest = std::max<int>(1, period_ms_ - static_cast<int>(spent.count()));
    wxTimer::Start(rest, wxTIMER_ONE_SHOT);
}
