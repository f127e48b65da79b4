#pragma once
// Points the storage adapters made from now on at a test's storage service, through the setting the
// program reads ("thost" of the product key).

#include <gtest/gtest.h>

#include <string>

#include "kivrel/restore/lib/RegistryStore.h"
#include "platform/registry.h"
#include "quarnel/string.h"

inline void setStorageHost(const std::string& uri) {
    HKEY product = Ulvo::RegistryStore::openProductKey();
    ASSERT_NE(product, nullptr);
    const std::wstring host = Quarnel::toUtf16(uri);
    ASSERT_EQ(RegSetValueExW(product, L"thost", 0, REG_SZ, reinterpret_cast<const BYTE*>(host.c_str()),
                             static_cast<DWORD>((host.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(product);
}
