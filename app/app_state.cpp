// The one process-wide state record.
#include "app/app_state.h"

#include <memory>

// Constant initialisation puts every load value in place before any code runs, so no thread can
// ever see the record half set up.
constinit AppState appState;

// The simulator loads the program again and again into one host process, where the device's
// loader would start a fresh one each time: each load puts the record back to its load values.
void ReloadAppState() {
    std::destroy_at(&appState);
    std::construct_at(&appState);
}
