#pragma once
// ReadFile and WriteFile on descriptor handles (pipes, sockets, files), blocking or overlapped.
//
// Overlapped operations on a descriptor associated with a completion port follow the Windows contract
// (TRUE at once, or FALSE with ERROR_IO_PENDING and a packet later); on a descriptor without a port they
// complete before the call returns. A write, blocking or overlapped, completes only when all its bytes are
// written. Reading an ended pipe fails with ERROR_BROKEN_PIPE; an overlapped read at or past the end of a
// file fails with ERROR_HANDLE_EOF, a blocking one returns 0 bytes.

#include "platform/overlapped.h"

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped);
