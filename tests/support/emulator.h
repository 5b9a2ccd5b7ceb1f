// The emulator helpers moved into emulator_session.h; this name stays for
// tests that include it.
#pragma once

#include "emulator_session.h"
