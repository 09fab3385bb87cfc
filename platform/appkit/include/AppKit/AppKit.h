// The AppKit pieces the tools use.
#pragma once

#include <AppKit/NSScreen.h>
