#pragma once
// Anonymous pipes. Unlike Windows' anonymous pipes, these may be associated with a completion port and
// take overlapped reads and writes, as a Windows named pipe opened for overlapped I/O does.

#include "platform/overlapped.h"

// The buffer size, when not 0, is a hint. Both handles are close-on-exec; the inheritance flag of the
// security attributes is not supported (children get descriptors passed to them explicitly).
BOOL CreatePipe(PHANDLE readPipe, PHANDLE writePipe, LPSECURITY_ATTRIBUTES attributes, DWORD size);
