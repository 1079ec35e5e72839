#pragma once
// Binding of the window's change handlers to combo boxes.
#include <functional>

class QComboBox;
class QObject;

// Runs handler whenever the chosen item of box changes, whether the user or
// the program chose it, but not while the item list itself changes: filling
// or emptying a list chooses nothing, so a handler never sees a half-filled
// list.
void ConnectComboChange(QComboBox* box, QObject* context, std::function<void()> handler);
