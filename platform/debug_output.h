#pragma once
// Text for an attached debugger. Linux has no debugger channel, so the text goes to standard error, the
// stream a developer watching the process reads; each call leaves in one write so that lines of several
// threads do not mix. Wide text is written as UTF-8.

#include "platform/types.h"

void OutputDebugStringW(LPCWSTR text);
void OutputDebugStringA(const char* text);
