#pragma once
// The clipboard and the global memory blocks that carry its data. One process-wide clipboard: a window
// opens it (one opener at a time), empties it and places blocks on it; a placed block belongs to the
// clipboard from then on, and emptying the clipboard frees it.
//
// The global heap has fixed blocks only (GlobalAlloc and GlobalFree, beside WinHTTP): a block's handle is
// its address, so locking it gives that address and unlocking has nothing to do.

#include <cstddef>

#include "platform/user32/types.h"
#include "platform/winhttp.h"

typedef HANDLE HGLOBAL;

constexpr UINT GMEM_FIXED = 0x0;
constexpr UINT GMEM_ZEROINIT = 0x40;

// The block's address; NULL with ERROR_INVALID_HANDLE for a null handle.
LPVOID GlobalLock(HGLOBAL memory);
// FALSE: a fixed block holds no lock count.
BOOL GlobalUnlock(HGLOBAL memory);
// The bytes the block offers (at least what was asked for).
size_t GlobalSize(HGLOBAL memory);

constexpr UINT CF_TEXT = 1;
constexpr UINT CF_UNICODETEXT = 13;
constexpr DWORD ERROR_CLIPBOARD_NOT_OPEN = 1418;

// ERROR_ACCESS_DENIED while another thread has it open.
BOOL OpenClipboard(HWND owner);
BOOL CloseClipboard();
BOOL EmptyClipboard();
// The clipboard must be open by the calling thread; the block is then the clipboard's.
HANDLE SetClipboardData(UINT format, HANDLE data);
// The clipboard's block of that format, valid until the clipboard is next emptied; NULL when there is none.
HANDLE GetClipboardData(UINT format);
BOOL IsClipboardFormatAvailable(UINT format);

