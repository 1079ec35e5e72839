#pragma once
// The probe at start-up: asks the system, one small step per tick of the main
// window's Timer_Linux, which of the external programs the client relies on
// are installed, logs their versions, and finally tells the user what is
// missing (Connect disabled, tabs that cannot work hidden). The chains, the
// output tests, the verdict and the host-type query are Qt-free
// (session/core/system_probe.h); this is the tick's side.
//
// GUI thread only. The children run one at a time through a runner that
// tests replace; each child gets at most ProbeTimeLimitMs() (3000 ms) on
// platform::NowMs() and is then killed.
#include <cstddef>
#include <cstdint>

#include "session/core/system_probe.h"

class Tform_XClient;

// Set while a tick is processed; ticks arriving meanwhile (a message box is
// open) return at once.
extern bool ProbeTickBusy;

// Ticks a child has left (the time limit div the timer's interval at its
// start, one less each tick it runs); the kill itself goes by time.
int ProbeTicksLeft();

// Replaces the runner (null: the window's Process_GetInfo). The runner must
// outlive its installation.
void SetProbeChildRunner(ProbeChildRunner* runner);
// Longest run of one child in ms (default 3000; <= 0 restores the default).
void SetProbeTimeLimitMs(int64_t ms);
int64_t ProbeTimeLimitMs();
// How often the running child's output is read between ticks.
inline constexpr int kProbeDrainIntervalMs = 40;
// Most output kept of one child; the rest is dropped.
inline constexpr std::size_t kProbeOutputLimit = 1 << 20;

// Applies the verdict to the window: tabs, Connect, the log and the
// "Package Error" message box.
void ProbeFinalCheck(Tform_XClient& form);

// The window's start-up block asks bash for the host type (called while the
// program initialises its modules).
void InstallSystemProbe();
