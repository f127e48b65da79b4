/*
 * Tests address handling: splitting lookup text into node and service, resolving text through
 * Address::lookup, turning resolver failure codes into exception classes, printing addresses to
 * streams, and deriving network, broadcast and mask addresses from a prefix length. Local helpers
 * build sockaddr_in and sockaddr_in6 values by hand and pass them to Address::create, so the
 * printing and prefix tests do not depend on the resolver. Every printed expectation goes through
 * the stream operator via printed().
 */
#include "quarnel/address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <boost/exception/get_error_info.hpp>
#include <sstream>

using namespace Quarnel;

namespace {

// Renders an address through its stream operator, the form every printing expectation below
// compares against.
std::string printed(const Address& address) {
    std::ostringstream os;
    os << address;
    return os.str();
}

// The structure is value-initialised, so flow info and scope id are zero, and the port goes in
// network byte order; EXPECT is used rather than ASSERT because gtest's ASSERT macros only work in
// functions returning void.
Address::ptr ipv6(const char* text, uint16_t port) {
    sockaddr_in6 sin{};
    sin.sin6_family = AF_INET6;
    sin.sin6_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET6, text, &sin.sin6_addr), 1) << text;
    return Address::create(reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
}

Address::ptr ipv4(const char* text, uint16_t port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET, text, &sin.sin_addr), 1) << text;
    return Address::create(reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
}

}  // namespace

// A null service means hasService must come back false. Brackets are removed around a literal with
// content ("[2001:db8::1]:8080" gives "2001:db8::1"), but "[]:80" keeps "[]" as node, an unclosed
// "[::1" stays whole with no service, and a bare IPv6 literal yields no service. ":80" keeps the
// whole text as node while "80" still comes back as service.
TEST(AddressLookupText, SplitsNodeAndService) {
    struct Case {
        const char* text;
        const char* node;
        const char* service;  // null: no service
    } cases[] = {
        {"server:443", "server", "443"},
        {"server", "server", nullptr},
        {"server:https", "server", "https"},
        {"[2001:db8::1]:8080", "2001:db8::1", "8080"},
        {"[2001:db8::1]", "2001:db8::1", nullptr},
        {"2001:db8::1", "2001:db8::1", nullptr},
        {":80", ":80", "80"},
        {"[]:80", "[]", "80"},
        {"[::1", "[::1", nullptr},
    };
    for (const Case& c : cases) {
        std::string node, service;
        bool hasService;
        Detail::splitLookupText(c.text, node, service, hasService);
        EXPECT_EQ(node, c.node) << c.text;
        EXPECT_EQ(hasService, c.service != nullptr) << c.text;
        if (c.service) {
            EXPECT_EQ(service, c.service) << c.text;
        }
    }
}

// A literal resolves to exactly one address, and the service may be a number or a name; "socks" is
// matched in either case and gives port 1080.
TEST(AddressLookup, ResolvesLiteralsNamesAndTheSocksService) {
    std::vector<Address::ptr> v4 = Address::lookup("127.0.0.1:443");
    ASSERT_EQ(v4.size(), 1u);
    EXPECT_EQ(printed(*v4[0]), "127.0.0.1:443");

    std::vector<Address::ptr> v6 = Address::lookup("[::1]:https");
    ASSERT_EQ(v6.size(), 1u);
    EXPECT_EQ(printed(*v6[0]), "[::1]:443");

    for (const char* text : {"127.0.0.1:socks", "127.0.0.1:SOCKS"}) {
        std::vector<Address::ptr> socks = Address::lookup(text);
        ASSERT_EQ(socks.size(), 1u);
        EXPECT_EQ(std::static_pointer_cast<IPAddress>(socks[0])->port(), 1080) << text;
    }

    // A name may resolve to several addresses, so only the first one's port is checked.
    std::vector<Address::ptr> named = Address::lookup("localhost:80");
    ASSERT_FALSE(named.empty());
    EXPECT_EQ(std::static_pointer_cast<IPAddress>(named[0])->port(), 80);
}

// A name that cannot resolve must surface as HostNotFoundException carrying the resolver's code
// and the API name "getaddrinfo"; an unknown service name gives the base NameLookupException.
TEST(AddressLookup, FailuresBecomeNameLookupExceptions) {
    try {
        Address::lookup("no-such-host.invalid:80");
        FAIL() << "resolved a name that does not exist";
    } catch (const HostNotFoundException& e) {
        ASSERT_NE(boost::get_error_info<errinfo_lasterror>(e), nullptr);
        EXPECT_EQ(*boost::get_error_info<errinfo_lasterror>(e), 11001u);
        ASSERT_NE(boost::get_error_info<boost::errinfo_api_function>(e), nullptr);
        EXPECT_STREQ(*boost::get_error_info<boost::errinfo_api_function>(e), "getaddrinfo");
    }
    EXPECT_THROW(Address::lookup("127.0.0.1:no-such-service"), NameLookupException);

    struct Case {
        int code;
        bool (*matches)(const std::exception&);
    } cases[] = {
        {11001, [](const std::exception& e) { return dynamic_cast<const HostNotFoundException*>(&e) != nullptr; }},
        {11002,
         [](const std::exception& e) { return dynamic_cast<const TemporaryNameServerFailureException*>(&e) != nullptr; }},
        {11003,
         [](const std::exception& e) { return dynamic_cast<const PermanentNameServerFailureException*>(&e) != nullptr; }},
        {11004, [](const std::exception& e) { return dynamic_cast<const NoNameServerDataException*>(&e) != nullptr; }},
        {10047,
         [](const std::exception& e) { return dynamic_cast<const OperationNotSupportedException*>(&e) != nullptr; }},
        {10109, [](const std::exception& e) { return dynamic_cast<const NameLookupException*>(&e) != nullptr; }},
    };
    // throwGaiException is driven with each code directly: the listed codes map to their classes
    // and 10109 only to the base NameLookupException. Every thrown exception also carries the code
    // as errinfo_lasterror, which the dynamic_cast to boost::exception& below relies on.
    for (const Case& c : cases) {
        try {
            throwGaiException(c.code);
        } catch (const std::exception& e) {
            EXPECT_TRUE(c.matches(e)) << c.code;
            EXPECT_EQ(*boost::get_error_info<errinfo_lasterror>(dynamic_cast<const boost::exception&>(e)),
                      static_cast<DWORD>(c.code));
        }
    }
}

// Worked case: "0:1::" has groups 0,1,0,0,0,0,0,0; the first zero run is the single leading group,
// so it alone becomes "::" and the longer run after 1 is written out, giving "[::1:0:0:0:0:0:0]".
// Likewise "2001:0:0:1:0:0:0:1" compresses groups two and three, not the longer run later.
TEST(AddressPrint, IPv6CompressesOnlyTheFirstRunOfZeros) {
    struct Case {
        const char* address;
        const char* printed;
    } cases[] = {
        {"2001:db8::1", "[2001:db8::1]:443"},
        {"::1", "[::1]:443"},
        {"::", "[::]:443"},
        {"1::", "[1::]:443"},
        {"0:1::", "[::1:0:0:0:0:0:0]:443"},
        {"2001:0:0:1:0:0:0:1", "[2001::1:0:0:0:1]:443"},
        {"fe80::abcd:ef01", "[fe80::abcd:ef01]:443"},
    };
    for (const Case& c : cases) EXPECT_EQ(printed(*ipv6(c.address, 443)), c.printed);
    // The stream's number base is left as it was.
    std::ostringstream os;
    // 0xff is written in hex as "ff", but the following 255 must still come out decimal, so the
    // operator has to restore the stream's base.
    os << *ipv6("::ff", 10) << ' ' << 255;
    EXPECT_EQ(os.str(), "[::ff]:10 255");
}

TEST(AddressPrint, IPv4AndUnknownFamilies) {
    EXPECT_EQ(printed(*ipv4("192.0.2.10", 443)), "192.0.2.10:443");
    // Any family other than IPv4 and IPv6 prints in the generic unknown form, and its length is
    // the size passed to create, sizeof(sockaddr), 16 here.
    sockaddr other{};
    other.sa_family = AF_UNIX;
    Address::ptr unknown = Address::create(&other, sizeof(other));
    EXPECT_EQ(printed(*unknown), "(Unknown addr 1)");
    EXPECT_EQ(unknown->socketAddressLength(), 16);
}

// Worked /20 case: 37 is 00100101 and the mask's third octet 240 keeps 00100000, 32, for the
// network, while setting the low four bits gives 47 for the broadcast; the fourth octet becomes 0
// and 255. Masks print with port 0 while network and broadcast keep the port. For IPv6 /36 the
// mask keeps 2001:db8 and the top nibble of abcd, hence a000 and afff.
TEST(AddressPrefix, MasksNetworksAndBroadcasts) {
    auto a = std::static_pointer_cast<IPAddress>(ipv4("192.168.37.201", 8080));
    EXPECT_EQ(printed(*a->networkAddress(20)), "192.168.32.0:8080");
    EXPECT_EQ(printed(*a->broadcastAddress(20)), "192.168.47.255:8080");
    EXPECT_EQ(printed(*a->subnetMask(20)), "255.255.240.0:0");
    EXPECT_EQ(printed(*a->subnetMask(0)), "0.0.0.0:0");
    EXPECT_EQ(printed(*a->subnetMask(32)), "255.255.255.255:0");

    auto b = std::static_pointer_cast<IPAddress>(ipv6("2001:db8:abcd:1234::1", 80));
    EXPECT_EQ(printed(*b->networkAddress(36)), "[2001:db8:a000::]:80");
    EXPECT_EQ(printed(*b->broadcastAddress(36)), "[2001:db8:afff:ffff:ffff:ffff:ffff:ffff]:80");
    EXPECT_EQ(printed(*b->subnetMask(36)), "[ffff:ffff:f000::]:0");
    EXPECT_EQ(printed(*b->networkAddress(128)), "[2001:db8:abcd:1234::1]:80");

    // setPort changes the address in place, and the change shows in both port() and the printed
    // form.
    a->setPort(1);
    EXPECT_EQ(a->port(), 1);
    EXPECT_EQ(printed(*a), "192.168.37.201:1");
}
