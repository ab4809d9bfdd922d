// The one process-wide state record.
#include "app/app_state.h"

// Constant initialisation puts every load value in place before any code runs, so no thread can
// ever see the record half set up.
constinit AppState appState;
