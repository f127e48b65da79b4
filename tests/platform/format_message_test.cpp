/*
 * These tests cover system message lookup and the local heap calls that free its buffers. Message
 * text either goes into a caller's buffer or, with FORMAT_MESSAGE_ALLOCATE_BUFFER, into a block
 * that LocalFree must release.
 */
#include "platform/format_message.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/error.h"
#include "platform/local_memory.h"

TEST(FormatMessage, AllocatesTheSystemTextWithItsLineEnd) {
    char* text = nullptr;
    // With ALLOCATE_BUFFER, the buffer argument is the address of a char pointer, and the call
    // stores the new block there.
    DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, ERROR_FILE_NOT_FOUND, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), "The system cannot find the file specified.\r\n");
    // The length leaves out the terminator: 42 characters of text plus "\r\n" gives 44.
    EXPECT_EQ(length, 44u);
    EXPECT_EQ(LocalFree(text), nullptr);
}

TEST(FormatMessage, CallerBufferAndFailures) {
    char buffer[64];
    // This message does not fit in 64 characters, so the call returns 0.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, WSAECONNRESET, 0, buffer, sizeof(buffer), nullptr),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, buffer, sizeof(buffer),
                             nullptr),
              19u);
    EXPECT_STREQ(buffer, "Access is denied.\r\n");
    // An identifier with no message text fails with ERROR_MR_MID_NOT_FOUND.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 4242424, 0, buffer, sizeof(buffer), nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
    EXPECT_EQ(FormatMessageA(0x400 /* from string */, "text", 0, 0, buffer, sizeof(buffer), nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(LocalMemory, ZeroInitAndBadFlags) {
    unsigned char* block = static_cast<unsigned char*>(LocalAlloc(LPTR, 100));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(block[i], 0);
    EXPECT_EQ(LocalFree(block), nullptr);
    // The movable flag is refused, not ignored.
    EXPECT_EQ(LocalAlloc(0x2 /* movable */, 10), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(LocalFree(nullptr), nullptr);
}
