#pragma once
// Message processing for nested loops and the one flag that ends them all.
#include <cstdint>

// Delivers pending GUI events once.
void ProcessMessages();
// Processes GUI events for about ms milliseconds (at least once), returning
// early when the application is terminating.
void ProcessMessagesAndSleep(int ms);

// Set once the program is ending; every nested loop checks it and returns.
bool ApplicationTerminating();
void TerminateApplication();  // sets the flag and quits the main event loop
void ResetApplicationTerminating();  // tests only
