// Handlers of areas that are not built yet. Each area removes its group here
// when it gets its own source file.
#include "session/main_window.h"
