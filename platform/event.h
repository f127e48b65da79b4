#pragma once
// Events: manual-reset events stay signalled until reset and release every waiter; auto-reset events
// release one waiter and reset themselves.

#include "platform/types.h"

// Named events are not supported: a name fails with ERROR_NOT_SUPPORTED.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
