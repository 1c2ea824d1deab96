// Shared by the recorder and the player, not part of the module's interface.
#pragma once

#include "platform/hid.h"

// The device a recorder's handle passes its calls to; none when `device`
// is not recorded.
const ZK_HidDevice* ZK_TraceInternal_recordedDevice(const ZK_HidDevice* device);
