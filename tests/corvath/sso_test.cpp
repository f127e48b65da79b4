// JSON member maps, launch data and single-sign-on replies.

#include <gtest/gtest.h>

#include "corvath/capped_read.h"
#include "corvath/key_manager.h"
#include "corvath/test_support.h"
#include "quarnel/streams/memory.h"
#include "quarnel/string.h"
#include "support/captured_log.h"

using Corvath::KeyManager;
using Corvath::UrlResponse;
using Members = std::map<std::string, std::string>;

namespace {

Corvath::UrlFetcher answering(unsigned status, const std::string& body, int* calls = nullptr) {
    return [=](const std::string&) {
        if (calls)
            ++*calls;
        auto stream = std::make_shared<Quarnel::MemoryStream>();
        stream->write(body.data(), body.size());
        stream->seek(0);
        return UrlResponse{status, stream};
    };
}

}  // namespace

TEST(JSONData, MembersAsPrintedText) {
    EXPECT_EQ(KeyManager::parseJSONData(R"({"a": 1, "b": null, "": "x", "c": "d\"e"})"),
              (Members{{"a", "1"}, {"c", "d\\\"e"}}));
    EXPECT_EQ(KeyManager::parseJSONData(R"({"e": "", "q": "ends in \"", "t": true, "f": false, "n": "a\nb"})"),
              (Members{{"e", ""}, {"f", "false"}, {"n", "a\\nb"}, {"q", "ends in \\\""}, {"t", "true"}}));
    Members nested = KeyManager::parseJSONData(R"({"o": {"k": [1, 2.5]}})");
    ASSERT_EQ(nested.count("o"), 1u);
    EXPECT_EQ(nested["o"].front(), '{');
    EXPECT_NE(nested["o"].find("2.5"), std::string::npos);
}

TEST(JSONData, WhiteSpaceAroundTheObject) {
    EXPECT_EQ(KeyManager::parseJSONData(" \r\n{\"rid\": \"5\"}\r\n"), (Members{{"rid", "5"}}));
    EXPECT_EQ(KeyManager::parseJSONData("{}\n"), Members{});
}

TEST(JSONData, OnlyACompleteObjectIsAccepted) {
    for (const char* text : {"", "{", R"({"rid": "12)", R"({"rid": "12", )", "{]", "nonsense", "{} {}", "{} x"})
        EXPECT_THROW(KeyManager::parseJSONData(text), Corvath::JSONParseException) << text;
    for (const char* text : {"[1, 2]", "\"text\"", "12", "null"})
        EXPECT_THROW(KeyManager::parseJSONData(text), std::bad_variant_access) << text;
}

TEST(LaunchData, AuthIsDecodedFromBrokenBase64) {
    const std::string secret = CorvathTest::randomBytes(100, 1);
    std::string encoded = Quarnel::base64encode(secret);
    std::string broken;
    for (size_t i = 0; i < encoded.size(); i += 40)
        broken += encoded.substr(i, 40) + "\\n";
    Members launch = KeyManager::parseAuthData(R"({"rid": 42, "home": true, "auth": ")" + broken + "\"}");
    EXPECT_EQ(launch["auth"], secret);
    EXPECT_EQ(launch["rid"], "42");
    EXPECT_EQ(launch["home"], "true");

    EXPECT_EQ(KeyManager::parseAuthData(R"({"auth": "not base64!"})")["auth"], "");
    EXPECT_EQ(KeyManager::parseAuthData(R"({"auth": "\n\n"})")["auth"], "");
    EXPECT_EQ(KeyManager::parseAuthData(R"({"rid": "7"})"), (Members{{"rid", "7"}}));
    EXPECT_THROW(KeyManager::parseAuthData(R"({"rid": "7", "auth": "QUJD)"), Corvath::JSONParseException);
}

TEST(SingleSignOn, RepliesAndErrorCodes) {
    int calls = 0;
    EXPECT_EQ(KeyManager::getSSOTokenFromUrl(
                  answering(200, R"({"ulvo_user_email": "u@example.com", "oauth_token": "tok"})", &calls),
                  "https://sso.example/token"),
              (Members{{"oauth_token", "tok"}, {"ulvo_user_email", "u@example.com"}}));
    EXPECT_EQ(calls, 1);
    const Members error = {{"VantryError", "ZOAU0001"}};
    EXPECT_EQ(KeyManager::getSSOTokenFromUrl(answering(200, "ZOAU0001"), "https://sso.example/token"), error);
    EXPECT_EQ(KeyManager::getSSOTokenFromUrl(answering(200, R"({"message": "code ZOAU0001 here"})"), "u"), error);
}

TEST(SingleSignOn, Failures) {
    {
        TestSupport::CapturedLog log("corvath:keymanager");
        EXPECT_THROW(KeyManager::getSSOTokenFromUrl(answering(500, "{}"), "u"), Corvath::KvdAcquisitionException);
        EXPECT_TRUE(log.contains(Quarnel::ERROR, "Could not get SSO Token"));
    }
    {
        TestSupport::CapturedLog log("corvath:keymanager");
        Corvath::UrlFetcher refused = [](const std::string&) -> UrlResponse {
            QUARNEL_THROW(Quarnel::ConnectionRefusedException());
        };
        EXPECT_THROW(KeyManager::getSSOTokenFromUrl(refused, "u"), Quarnel::ConnectionRefusedException);
        EXPECT_TRUE(log.contains(Quarnel::ERROR, "Could not get SSO Token"));
    }
    {
        // Endless replies are refused after the cap, never held whole.
        TestSupport::CapturedLog log("corvath:keymanager");
        size_t served = 0;
        Corvath::UrlFetcher flood = [&](const std::string&) {
            return UrlResponse{200, CorvathTest::countedBody(size_t(64) << 20, served)};
        };
        EXPECT_THROW(KeyManager::getSSOTokenFromUrl(flood, "u"), Corvath::ReplyTooLargeException);
        EXPECT_LE(served, (1u << 20) + 1);
        EXPECT_TRUE(log.contains(Quarnel::ERROR, "Could not get SSO Token"));
    }
    // A reply that is empty or cut short is no reply; the parse failure is not logged.
    for (const char* body : {"", R"({"oauth_token": "to)"}) {
        TestSupport::CapturedLog log("corvath:keymanager");
        EXPECT_THROW(KeyManager::getSSOTokenFromUrl(answering(200, body), "u"), Corvath::JSONParseException);
        EXPECT_TRUE(log.lines().empty());
    }
}
