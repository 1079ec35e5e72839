// A Qt-free source that includes the window: the check must refuse it.
#include "session/core/rdp_file.h"
#include "session/main_window.h"
