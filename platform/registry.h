#pragma once
// The registry: keys and typed values in hives, each hive one SQLite database, so that several processes
// share it safely (every change is one transaction; a busy database is waited for).
//
// Hives:
//   HKEY_CURRENT_USER   $XDG_CONFIG_HOME/UlvoOxbrae/HKEY_CURRENT_USER.db (~/.config when unset)
//   HKEY_LOCAL_MACHINE  $ULVO_MACHINE_SETTINGS/HKEY_LOCAL_MACHINE.db; by default the folder
//                       "machine-settings" beside the running program, one per installation
//   HKEY_USERS          only the hives loaded with RegLoadKeyW; HKEY_LOCAL_MACHINE takes loaded hives too
// The folders are made 0700 and the files 0600. A hive that cannot be written (a read-only machine folder)
// fails writes with ERROR_ACCESS_DENIED, as a user without rights on HKLM sees it.
//
// Names of keys and values are matched without regard to case and keep the case they were created with.
// Sub-keys enumerate in name order, values in the order they were first set.
//
// Sizes follow Windows, counted in UTF-16: a name length is in UTF-16 units, and the data size of a string
// value (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) is its size in bytes of UTF-16, terminators included. The
// string data itself is passed as wchar_t text (one wchar_t per character, so a character outside the BMP
// counts 4 bytes in the size and takes one wchar_t). Hence, for those three types, a data buffer whose size
// is given as N bytes must be an array of N / 2 wchar_t (wchar_t buffer[N / 2], not N bytes): that is the
// most the call writes. Text given to RegSetValueExW is read up to its terminator (a list: up to the empty
// string that ends it) or its size, whichever comes first. Data of the other types is passed as raw bytes,
// N bytes for N.
//
// Every call returns its Windows result: ERROR_SUCCESS or an error code.
// Key handles live in the process's handle table; RegCloseKey or CloseHandle closes them.

#include "platform/error.h"
#include "platform/types.h"

typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef DWORD REGSAM;
typedef LONG LSTATUS;

inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(uintptr_t(0x80000001));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(uintptr_t(0x80000002));
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(uintptr_t(0x80000003));

constexpr DWORD ERROR_BADDB = 1009;
constexpr DWORD ERROR_BADKEY = 1010;
constexpr DWORD ERROR_REGISTRY_IO_FAILED = 1016;
constexpr DWORD ERROR_KEY_DELETED = 1018;

constexpr REGSAM READ_CONTROL = 0x00020000;
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_READ = READ_CONTROL | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY;
constexpr REGSAM KEY_WRITE = READ_CONTROL | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;
constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0x0;
constexpr DWORD REG_OPTION_BACKUP_RESTORE = 0x4;
constexpr DWORD REG_OPTION_OPEN_LINK = 0x8;

constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

constexpr DWORD REG_NOTIFY_CHANGE_NAME = 0x1;
constexpr DWORD REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2;
constexpr DWORD REG_NOTIFY_CHANGE_LAST_SET = 0x4;
constexpr DWORD REG_NOTIFY_CHANGE_SECURITY = 0x8;

// A null or empty sub-key opens a new handle to the key itself. Options other than REG_OPTION_OPEN_LINK
// and REG_OPTION_BACKUP_RESTORE are ERROR_INVALID_PARAMETER; a missing key is ERROR_FILE_NOT_FOUND.
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result);

// Creates every missing level of the sub-key (which needs KEY_CREATE_SUB_KEY on the key given) or opens
// it. The security attributes are accepted and not kept: a hive is private to its owner as a whole.
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options,
                        REGSAM access, const SECURITY_ATTRIBUTES* security, PHKEY result, DWORD* disposition);
// RegCreateKeyExW with KEY_ALL_ACCESS.
LSTATUS RegCreateKeyW(HKEY key, LPCWSTR subKey, PHKEY result);

LSTATUS RegCloseKey(HKEY key);

// A null or empty name is the key's default value. Without a data buffer (and with a size) the size is
// returned alone; a buffer too small gives ERROR_MORE_DATA with the size needed, and its contents are
// undefined. A missing value is ERROR_FILE_NOT_FOUND.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* dataSize);
LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD dataSize);
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName);

// Sub-keys and values by index; past the last one, ERROR_NO_MORE_ITEMS. A name buffer (counted in UTF-16
// units with room for the terminator) that is too small gives ERROR_MORE_DATA; on success the count is set
// to the name's length without the terminator.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* nameLength, DWORD* reserved, LPWSTR keyClass,
                      DWORD* classLength, void* lastWriteTime);
LSTATUS RegEnumKeyW(HKEY key, DWORD index, LPWSTR name, DWORD nameLength);
// A data buffer too small gives ERROR_MORE_DATA with the size needed in *dataSize.
LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, DWORD* valueNameLength, DWORD* reserved,
                      DWORD* type, BYTE* data, DWORD* dataSize);

// Counts of sub-keys and values and the longest sub-key name, value name (UTF-16 units, no terminator) and
// value data (bytes); any output may be null.
LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, DWORD* classLength, DWORD* reserved, DWORD* subKeys,
                         DWORD* maxSubKeyLength, DWORD* maxClassLength, DWORD* values, DWORD* maxValueNameLength,
                         DWORD* maxValueLength, DWORD* securityDescriptorLength, void* lastWriteTime);

// Deletes a sub-key that has no sub-keys of its own (ERROR_ACCESS_DENIED otherwise), with its values.
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey);
// Deletes the sub-key with everything below it; a null sub-key deletes the key's values and sub-keys and
// keeps the key.
LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey);
// Deletes the sub-key with everything below it.
DWORD SHDeleteKeyW(HKEY key, LPCWSTR subKey);

// Signals the event once, after the next change of the key (REG_NOTIFY_CHANGE_LAST_SET: its values;
// REG_NOTIFY_CHANGE_NAME: its sub-keys being created or deleted; with the subtree, the same below it) made
// by this or any other process, when the key is deleted, or when the handle is closed. Only asynchronous
// notification exists: a call without an event, or not asynchronous, is ERROR_INVALID_PARAMETER.
LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD filter, HANDLE event, BOOL asynchronous);

// Mounts a hive file as a key directly under HKEY_USERS or HKEY_LOCAL_MACHINE, for every process that
// uses this machine's settings. The file is a hive of this registry (a SQLite database): a missing file is
// ERROR_FILE_NOT_FOUND, another file ERROR_BADDB, a name already in use ERROR_ACCESS_DENIED.
LSTATUS RegLoadKeyW(HKEY key, LPCWSTR subKey, LPCWSTR file);
// Unmounts it: ERROR_INVALID_PARAMETER when the name is not a loaded hive, ERROR_ACCESS_DENIED while a key
// of the hive is open in this process.
LSTATUS RegUnLoadKeyW(HKEY key, LPCWSTR subKey);
