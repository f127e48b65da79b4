/*
 * Checks makeWellKnownSid against SID bytes written out by hand, and the comparison and sharing
 * rules of SidHolder.
 */
#include "libtarsel/well_known_sid.h"

#include <gtest/gtest.h>

#include <vector>

// Bytes written out by hand from the published SID layout: revision, sub-authority count, 48-bit
// big-endian authority, little-endian 32-bit sub-authorities.
TEST(WellKnownSid, HasTheStandardBinaryLayout) {
    const struct {
        int type;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {WinLocalSystemSid, {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}},                               // S-1-5-18
        {WinNetworkServiceSid, {1, 1, 0, 0, 0, 0, 0, 5, 20, 0, 0, 0}},                            // S-1-5-20
        {WinBuiltinAdministratorsSid, {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0}},    // S-1-5-32-544
        {WinBuiltinBackupOperatorsSid, {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x27, 0x02, 0, 0}},   // S-1-5-32-551
    };
    // Sub-authority bytes 0x20, 0x02 read little-endian give 0x220, which is 544, and 0x27, 0x02
    // give 551.
    for (const auto& c : cases) {
        SidHolder sid = makeWellKnownSid(c.type);
        ASSERT_TRUE(sid) << c.type;
        // The length is checked first so the byte comparison never reads past the SID.
        ASSERT_EQ(c.bytes.size(), GetLengthSid(sid.get()));
        const auto* bytes = static_cast<const uint8_t*>(sid.get());
        EXPECT_EQ(c.bytes, std::vector<uint8_t>(bytes, bytes + c.bytes.size())) << c.type;
    }
    // An unknown type gives an empty holder.
    EXPECT_FALSE(makeWellKnownSid(999));
}

TEST(WellKnownSid, ComparesByContentAndSharesOnCopy) {
    SidHolder a = makeWellKnownSid(WinBuiltinUsersSid);
    SidHolder b = makeWellKnownSid(WinBuiltinUsersSid);
    SidHolder other = makeWellKnownSid(WinBuiltinAdministratorsSid);
    SidHolder none;
    // Two calls give separate buffers that still compare equal by content. An empty holder equals
    // only another empty one.
    EXPECT_NE(a.get(), b.get());
    EXPECT_TRUE(equalSids(a, b));
    EXPECT_FALSE(equalSids(a, other));
    EXPECT_FALSE(equalSids(a, none));
    EXPECT_TRUE(equalSids(none, SidHolder()));

    SidHolder copy = a;
    EXPECT_EQ(2, a.use_count());
    // Releasing one holder empties it and lowers the count, while the copy keeps the SID alive.
    releaseSid(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(1, copy.use_count());
    EXPECT_TRUE(equalSids(copy, b));
}
