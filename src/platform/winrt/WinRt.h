#pragma once
// The WinRT-shaped facade in one include: base types, Foundation, Storage
// streams, radios, device enumeration, Bluetooth LE, advertisements and GATT.
#include "WinRtBase.h"
#include "WinRtDevices.h"
