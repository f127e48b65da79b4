#pragma once
// Resource modules: Windows resource-only DLLs (PE images built from .rc files by windres) loaded as data
// files, and the calls that read their resource directory. A module is read into memory whole and checked
// before its handle is given out; every offset read from it afterwards is checked against the image, so a
// damaged file fails its look-ups instead of reading outside it.
//
// Resource texts are UTF-16 in the module; LoadStringW hands them out as wide (UTF-32) text. Its buffer
// size counts UTF-16 units, as on Windows, so a character outside the BMP takes two of them there although
// it fills one wchar_t here; a character is never cut in half.
//
// Handles are safe to use from any thread; a module's data stays valid until FreeLibrary unloads it.

#include "platform/types.h"

typedef struct HRSRC__* HRSRC;
typedef void* HGLOBAL;
typedef HMODULE HINSTANCE;

constexpr DWORD LOAD_LIBRARY_AS_DATAFILE = 0x00000002;
constexpr DWORD LOAD_LIBRARY_AS_IMAGE_RESOURCE = 0x00000020;
constexpr DWORD LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE = 0x00000040;

constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
constexpr DWORD ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
constexpr DWORD ERROR_RESOURCE_LANG_NOT_FOUND = 1815;

// An integer identifier where a name is taken, as MAKEINTRESOURCEW makes it.
inline LPCWSTR MAKEINTRESOURCEW(WORD id) { return reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(id)); }
inline bool IS_INTRESOURCE(LPCWSTR name) { return (reinterpret_cast<ULONG_PTR>(name) >> 16) == 0; }

inline LPCWSTR const RT_BITMAP = MAKEINTRESOURCEW(2);
inline LPCWSTR const RT_ICON = MAKEINTRESOURCEW(3);
inline LPCWSTR const RT_MENU = MAKEINTRESOURCEW(4);
inline LPCWSTR const RT_DIALOG = MAKEINTRESOURCEW(5);
inline LPCWSTR const RT_STRING = MAKEINTRESOURCEW(6);
inline LPCWSTR const RT_ACCELERATOR = MAKEINTRESOURCEW(9);
inline LPCWSTR const RT_RCDATA = MAKEINTRESOURCEW(10);
inline LPCWSTR const RT_GROUP_ICON = MAKEINTRESOURCEW(14);
inline LPCWSTR const RT_VERSION = MAKEINTRESOURCEW(16);
inline LPCWSTR const RT_MANIFEST = MAKEINTRESOURCEW(24);

constexpr WORD LANG_NEUTRAL = 0x00;
constexpr WORD SUBLANG_NEUTRAL = 0x00;
constexpr WORD LANG_JAPANESE = 0x11;
constexpr WORD SUBLANG_DEFAULT = 0x01;
constexpr WORD MAKELANGID(WORD primary, WORD sub) { return static_cast<WORD>((sub << 10) | primary); }
constexpr WORD PRIMARYLANGID(WORD language) { return language & 0x3FF; }

// Loads a resource module from a path (POSIX, or a Windows path as the file functions take it). Only the
// data-file forms exist (LOAD_LIBRARY_AS_DATAFILE, _EXCLUSIVE, AS_IMAGE_RESOURCE); without one of them the
// call is LoadLibraryW of the name (the platform's own system modules). The file handle must be null.
// Failures: ERROR_FILE_NOT_FOUND or another file error; ERROR_BAD_EXE_FORMAT for a file that is not a PE
// image with a sound resource directory; ERROR_INVALID_PARAMETER.
HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags);

// The resource of that type, name and language. Types and names are integer identifiers or strings
// (matched without regard to case). When the language is missing the search goes on with its primary
// language's neutral form, then LANG_NEUTRAL, then the resource's first language. Null with
// ERROR_RESOURCE_TYPE_NOT_FOUND, ERROR_RESOURCE_NAME_NOT_FOUND or ERROR_RESOURCE_DATA_NOT_FOUND (an entry
// that points outside the image); ERROR_INVALID_HANDLE for a module that is no loaded resource module.
HRSRC FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language);
// FindResourceExW in the neutral language (so: the first language the resource has).
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
// The resource's bytes, read-only and as long as SizeofResource says; LockResource gives the same pointer.
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL data);
DWORD SizeofResource(HMODULE module, HRSRC resource);

// Copies string `id` of the module's string table into the buffer, cut to bufferMax - 1 UTF-16 units, and
// terminates it. Returns the number of wchar_t written (0 for a missing or empty string, with the buffer
// emptied and, when missing, ERROR_RESOURCE_NAME_NOT_FOUND). A bufferMax of 0 (the read-only pointer form
// of Windows) is ERROR_INVALID_PARAMETER: the module's text is UTF-16, not the wide form.
int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int bufferMax);

namespace Platform {
// Unloads a module LoadLibraryExW loaded as data; false, with nothing done, for any other handle. FreeLibrary
// calls it first.
bool freeResourceModule(HMODULE module);
}  // namespace Platform
