// The executable's string table for the host, where no resource compiler runs. The simulated
// device serves LoadStringW from this lookup.
#pragma once

#include "platform/os.h"

// The text of string resource id, or nullptr when there is no such string.
const wchar_t* FindStringResource(os::Uint id);
