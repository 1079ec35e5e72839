#pragma once
// Message processing for nested loops and the one flag that ends them all.
#include <cstdint>
#include <initializer_list>

// Delivers pending GUI events once.
void ProcessMessages();
// Processes GUI events for about ms milliseconds (at least once), returning
// early when the application is terminating. The thread sleeps between
// events. A readable handle among wakeHandles (-1 entries are left out), or
// WakeWaits(), ends the wait early too.
void ProcessMessagesAndSleep(int ms, std::initializer_list<int> wakeHandles = {});
// Ends every wait of ProcessMessagesAndSleep now running (GUI thread).
void WakeWaits();

// Set once the program is ending; every nested loop checks it and returns.
bool ApplicationTerminating();
void TerminateApplication();  // sets the flag and quits the main event loop
void ResetApplicationTerminating();  // tests only
