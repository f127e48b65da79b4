// How each account-service operation reads the service's replies, served by the fake: key:value lines,
// comma lines and JSON, replies well past 1,024 bytes read whole, and only complete replies accepted.

#include <functional>
#include <variant>

#include "corvath/account_service_fixture.h"
#include "corvath/test_support.h"
#include "corvath/vossic.h"
#include "quarnel/http/client.h"
#include "quarnel/string.h"

namespace Vossic = Corvath::Vossic;
using CorvathTest::AccountServiceTest;

namespace {

// What a call ended in: "ok", or the kind of its failure and, where it has one, its message.
std::string outcomeOf(const std::function<void()>& call) {
    // Each failure kind becomes a fixed string, with the message where one is kept, so a case can
    // state its outcome in one field. Any other exception leaves this function and fails the test.
    try {
        call();
        return "ok";
    } catch (const Quarnel::HTTP::InvalidResponseException& e) {
        // message() carries the parser's reason, for example "Missing quota" or "Invalid quota:
        // 12kB".
        return "invalid response: " + e.message();
    } catch (const Vossic::VossicException& e) {
        return "error text: " + e.message;
    } catch (const Corvath::JSONParseException&) {
        return "unparsable";
    } catch (const Corvath::ReplyTooLargeException&) {
        return "too large";
    } catch (const std::bad_variant_access&) {
        // The "wrong kind" cases hold a JSON value of another type than the one read, such as null
        // where a string is expected or an array where an object is.
        return "wrong kind";
    }
}

// Shorthand for building the base64 fields of comma lines.
std::string b64(const std::string& bytes) { return Quarnel::base64encode(bytes); }

}  // namespace

TEST_F(AccountServiceTest, MachineInformationFromKeyValueLines) {
    std::string longReply;
    // Padding lines of 43 or 44 bytes are added until the reply passes 2,000 bytes, so quota and
    // encryption lie well beyond the first 1,024 bytes.
    for (int i = 0; longReply.size() < 2000; ++i)
        longReply += "padding" + std::to_string(i) + ":xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\r\n";
    longReply += "quota:77\r\nencryption:1\r\n";
    // quota, used, encryption and hash give what info must hold after the call, whether it
    // succeeded or not.
    struct Case {
        std::string body;
        std::string outcome;
        uint64_t quota, used;
        Vossic::EncryptionType encryption;
        std::string hash;
    } cases[] = {
        {"quota:100\r\nuser_spaceused:40\r\nencryption:1\r\n", "ok", 100, 40, Vossic::ENCRYPTION_PRIVATE, ""},
        {"quota:5\nencryption:NOT SET", "ok", 5, 0, Vossic::ENCRYPTION_NOT_SET, ""},
        {"quota:\nencryption:0", "ok", 0, 0, Vossic::ENCRYPTION_DEFAULT, ""},
        {"quota: 7\rencryption:0", "ok", 7, 0, Vossic::ENCRYPTION_DEFAULT, ""},
        // Unknown keys and lines without a colon are passed over; a value keeps its later colons; the
        // space used counts its leading digits.
        {"no colon\nwhat:ever\nquota:3\nencryption:0\nencryption_key_hash:ab:cd\nuser_spaceused:12x", "ok", 3, 12,
         Vossic::ENCRYPTION_DEFAULT, "ab:cd"},
        {"quota:1\nquota:2\nencryption:1\nencryption:0", "ok", 2, 0, Vossic::ENCRYPTION_DEFAULT, ""},
        {longReply, "ok", 77, 0, Vossic::ENCRYPTION_PRIVATE, ""},
        {"quota:5\nencryption: 1", "invalid response: Missing encryption", 5, 0, Vossic::ENCRYPTION_NOT_SET, ""},
        {"quota:5\nencryption:1\nencryption:2", "invalid response: Missing encryption", 5, 0,
         Vossic::ENCRYPTION_PRIVATE, ""},
        {"quota:12kB\nencryption:0", "invalid response: Invalid quota: 12kB", 0, 0, Vossic::ENCRYPTION_NOT_SET, ""},
        {"encryption:1", "invalid response: Missing quota", 0, 0, Vossic::ENCRYPTION_PRIVATE, ""},
        {"", "invalid response: Missing quota", 0, 0, Vossic::ENCRYPTION_NOT_SET, ""},
    };
    // The cases show the following. A space before the quota is accepted, but not before the
    // encryption value. A lone CR also ends a line, and an empty quota reads as 0. The last of
    // repeated keys wins. An unrecognized encryption value counts as missing without replacing one
    // read earlier. An invalid quota stops reading before the later encryption line, while a
    // missing quota is noticed only at the end.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 80));
        // reply makes the fake answer this path with the body exactly as given.
        reply("/client/machine_get_info", c.body);
        Vossic::MachineInfo info;
        // Stale values show that the call resets info first: no case expects a quota of 999 or the
        // hash "stale".
        info.quota = 999;
        info.encryption_key_hash = "stale";
        // Exceptions from the call leave run and reach outcomeOf, as the failing cases show.
        EXPECT_EQ(outcomeOf([&] {
                      run([&] { Vossic::machineGetInfo(accountBroker(42), base(), "h1", "", "", "", "", "", "", info); });
                  }),
                  c.outcome);
        EXPECT_EQ(info.quota, c.quota);
        EXPECT_EQ(info.user_spaceused, c.used);
        EXPECT_EQ(info.encryption, c.encryption);
        EXPECT_EQ(info.encryption_key_hash, c.hash);
    }
}

TEST_F(AccountServiceTest, EscrowedKeysFromCommaLines) {
    const std::string one = "first key bytes", two = "second key bytes";
    std::string many;
    Vossic::EscrowedKeys manyKeys;
    // 40 lines, each a name, a text and a 32-byte key in 44 base64 characters; that is about 2,400
    // bytes in all.
    for (int i = 0; i < 40; ++i) {
        const std::string name = "key" + std::to_string(i);
        const std::string key = CorvathTest::randomBytes(32, 300 + unsigned(i));
        many += name + ",text " + std::to_string(i) + "," + b64(key) + "\r\n";
        // EscrowedKeys maps a name to its text and its decoded key.
        manyKeys[name] = {"text " + std::to_string(i), key};
    }
    // Only lines of exactly three fields whose third field is valid, non-empty base64 are kept. Of
    // two lines with the same name, the later one wins.
    struct Case {
        std::string body;
        Vossic::EscrowedKeys keys;
    } cases[] = {
        // Two fields, a third that is not base64, an empty third and one that keeps its commas (and so
        // is not base64 either) are all passed over.
        {"a,one," + b64(one) + "\r\nb,two\r\nc,three,!!!!\r\nd,four,\r\ne,five," + b64(one) + "," + b64(two),
         {{"a", {"one", one}}}},
        {"a,1," + b64(one) + "\na,2," + b64(two), {{"a", {"2", two}}}},
        {"", {}},
        // Past 1,024 bytes: every line, and every key whole.
        {many, manyKeys},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 80));
        reply("/client/get_encryption_keys", c.body);
        Vossic::EscrowedKeys keys;
        // Every case starts from a fresh map, and none fails: lines that do not fit are passed
        // over.
        run([&] { keys = Vossic::getEncryptionKeys(accountBroker(42), base(), "ulvo", ""); });
        EXPECT_EQ(keys, c.keys);
    }
}

TEST_F(AccountServiceTest, CustomerKeyUrlFromAJsonObject) {
    // 1,500 bytes of padding push the wanted member past the first 1,024 bytes of the reply.
    const std::string padding(1500, 'p');
    // The member name contains a dot and is looked up whole, not as a path. An object without the
    // member gives an empty URL, and a null value is the wrong kind. Truncated JSON, trailing text
    // and an empty body cannot be parsed. A body of 1,048,577 bytes, one byte over 1 MiB, is too
    // large.
    struct Case {
        std::string body;
        std::string outcome;
        std::string url;
    } cases[] = {
        {R"({"userinfo.encryption_key_url": "https://keys.example/ckey"})", "ok", "https://keys.example/ckey"},
        {"{}", "ok", ""},
        // A member name with a dot, not a path into nested objects.
        {R"({"userinfo": {"encryption_key_url": "https://keys.example/ckey"}})", "ok", ""},
        // A member beyond the first 1,024 bytes counts.
        {R"({"pad": ")" + padding + R"(", "userinfo.encryption_key_url": "https://k/late"})", "ok", "https://k/late"},
        {"[]", "wrong kind", ""},
        {R"({"userinfo.encryption_key_url": null})", "wrong kind", ""},
        {R"({"userinfo.encryption_key_url": "https://k/cut)", "unparsable", ""},
        {R"({"userinfo.encryption_key_url": "https://k/x"} trailing)", "unparsable", ""},
        {R"({"a": })", "unparsable", ""},
        {"", "unparsable", ""},
        {std::string((1 << 20) + 1, ' '), "too large", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 80));
        reply("/client/config", c.body);
        // url starts as "unset" to show that a failing call leaves it untouched.
        std::string url = "unset";
        EXPECT_EQ(outcomeOf([&] { run([&] { url = Vossic::getCKeyUrl(accountBroker(42), base(), "h1"); }); }),
                  c.outcome);
        EXPECT_EQ(url, c.outcome == "ok" ? c.url : "unset");
    }
}

TEST_F(AccountServiceTest, PartnerListFromAJsonArray) {
    // 60 partners written with ids falling from 60 to 1; the set returns them rising from 1 to 60.
    std::string many = "[";
    for (int i = 60; i > 0; --i)
        many += std::string(i == 60 ? "" : ", ") + R"({"partner_id": )" + std::to_string(i) +
                R"(, "partner_name": "Partner number )" + std::to_string(i) + "\"}";
    many += "]";
    // Ids come back in order, and of the two partners with id 3 the first in the reply stays.
    // Wrong kinds include an object instead of an array, a bare number as a partner, an id given
    // as a string, and a null name or root admin id. A list cut short, or an empty body, is
    // unparsable.
    struct Case {
        std::string body;
        std::string outcome;
        std::vector<int64_t> ids;
    } cases[] = {
        {"[]", "ok", {}},
        {R"([{"partner_id": 3, "partner_name": "first"}, {"partner_id": -2}, {"partner_id": 3, "partner_name": "x"}])",
         "ok", {-2, 3}},
        {many, "ok", [] {
             std::vector<int64_t> ids;
             for (int i = 1; i <= 60; ++i) ids.push_back(i);
             return ids;
         }()},
        {"{}", "wrong kind", {}},
        {"[1]", "wrong kind", {}},
        {R"([{"partner_id": "1"}])", "wrong kind", {}},
        {R"([{"partner_id": 1, "partner_name": null}])", "wrong kind", {}},
        {R"([{"partner_id": 1, "root_admin_id": null}])", "wrong kind", {}},
        // A list cut short is no list: not even the partners before the cut come back.
        {R"([{"partner_id": 1}, {"partner_id")", "unparsable", {}},
        {"", "unparsable", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 80));
        reply("/client/load_users", c.body);
        std::set<Vossic::PartnerDefinition> partners;
        EXPECT_EQ(outcomeOf([&] {
                      // broker() is used here because the partner list signs in with the plain
                      // user name, not the account's.
                      run([&] { partners = Vossic::getPartnerList(broker(), base(), CorvathTest::kUser, "pw"); });
                  }),
                  c.outcome);
        std::vector<int64_t> ids;
        for (const Vossic::PartnerDefinition& partner : partners)
            ids.push_back(partner.partner_id);
        EXPECT_EQ(ids, c.ids);
        // Only the duplicate case has ids -2 and 3. The entry with id 3, last in order, must be
        // the first one in the reply, named "first".
        if (c.ids == std::vector<int64_t>{-2, 3}) {
            EXPECT_EQ(partners.rbegin()->partner_name, "first");
        }
    }
}

TEST_F(AccountServiceTest, PartnerFieldsAndTheirDefaults) {
    // One partner has every field plus an unknown member holding an array; the other has only an
    // id and a null product name.
    reply("/client/load_users",
          R"([{"partner_id": 9, "root_admin_id": 42, "partner_name": "Acme", "product_name": "Backup Pro",
               "root_admin_name": "Root", "root_admin_email": "root@acme.example", "account_status": "active",
               "unknown": [1, 2]},
              {"partner_id": 10, "product_name": null}])");
    std::set<Vossic::PartnerDefinition> partners;
    run([&] { partners = Vossic::getPartnerList(broker(), base(), CorvathTest::kUser, "pw"); });
    ASSERT_EQ(partners.size(), 2u);
    // Ordering by id puts partner 9 first and partner 10 last.
    const Vossic::PartnerDefinition& full = *partners.begin();
    EXPECT_EQ(full.root_admin_id, 42);
    EXPECT_EQ(full.partner_name, "Acme");
    EXPECT_EQ(full.product_name, "Backup Pro");
    EXPECT_EQ(full.root_admin_name, "Root");
    EXPECT_EQ(full.root_admin_email, "root@acme.example");
    EXPECT_EQ(full.account_status, "active");
    const Vossic::PartnerDefinition& bare = *partners.rbegin();
    // An absent root admin id reads as -1. A null product name reads as empty, even though a null
    // partner name is the wrong kind in the list test.
    EXPECT_EQ(bare.root_admin_id, -1);
    EXPECT_EQ(bare.product_name, "");
}

TEST_F(AccountServiceTest, RestoreListFromAJsonArrayOfAnyLength) {
    const std::string definition(3000, 'd');
    // 700 restores, each with a 3,000-byte definition, adding up to over 2.1 million bytes.
    std::string large = "[";
    for (int i = 0; i < 700; ++i)
        large += std::string(i ? ", " : "") + R"({"restore_id": )" + std::to_string(i) +
                 R"(, "machine_id": 1, "restore_json_definition": ")" + definition + "\"}";
    large += "]";
    // Two restores share id 2, and the first in the reply is kept, so 2 restores remain. Entries
    // without a restore id or a machine id are dropped. A null definition or a numeric alias is
    // the wrong kind, and a cut list is unparsable.
    struct Case {
        std::string body;
        std::string outcome;
        size_t count;
    } cases[] = {
        {R"([{"restore_id": 2, "machine_id": 1, "restore_name": "first"},
             {"restore_id": 2, "machine_id": 1, "restore_name": "second"}, {"restore_id": 1, "machine_id": 1}])",
         "ok", 2},
        // Without an id or a machine nothing could restore or report it.
        {R"([{"machine_id": 1}, {"restore_id": 4}, {"restore_id": 5, "machine_id": 1}])", "ok", 1},
        {large, "ok", 700},  // over 2 MB
        {R"([{"restore_id": 1, "machine_id": 1, "restore_json_definition": null}])", "wrong kind", 0},
        {R"([{"restore_id": 1, "machine_id": 1, "machine_alias": 5}])", "wrong kind", 0},
        {R"([{"restore_id": 1, "machine_id": 1}, )", "unparsable", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 80));
        reply("/client/load_restores", c.body);
        std::set<Vossic::RestoreDefinition> restores;
        EXPECT_EQ(outcomeOf([&] { run([&] { restores = Vossic::getRestoreList(accountBroker(42), base(), "ready"); }); }),
                  c.outcome);
        EXPECT_EQ(restores.size(), c.count);
        // With two restores, the last in order is id 2, which must keep the name of its first
        // occurrence.
        if (c.count == 2) {
            EXPECT_EQ(restores.rbegin()->restore_name, "first");
        }
        if (c.count == 700) {
            // The last restore's definition arrives whole, all 3,000 bytes of it.
            EXPECT_EQ(restores.rbegin()->restore_json_definition, definition);
        }
    }
}

TEST_F(AccountServiceTest, RestoreFieldsFromTheService) {
    // The default service config gives this account two restores with the status "ready".
    configure(serviceConfig());
    std::set<Vossic::RestoreDefinition> restores;
    run([&] { restores = Vossic::getRestoreList(accountBroker(42), base(), "ready"); });
    ASSERT_EQ(restores.size(), 2u);
    // The last in order is restore 7, whose fields are read from the fake; the first has a restore
    // id of -1.
    const Vossic::RestoreDefinition& docs = *restores.rbegin();
    EXPECT_EQ(docs.restore_id, 7);
    EXPECT_EQ(docs.machine_id, 3);
    EXPECT_EQ(docs.restore_name, "Docs");
    EXPECT_EQ(docs.restore_creation_time, "2026-12-01");
    EXPECT_EQ(docs.restore_json_definition, "{}");
    EXPECT_EQ(docs.machine_alias, "laptop");
    EXPECT_EQ(docs.machine_hash, "h1");
    EXPECT_EQ(restores.begin()->restore_id, -1);

    // A status report moves the restore out of the "ready" list.
    run([&] {
        // Reporting restore 7 as in_progress drops it from the ready list, leaving only the
        // restore with id -1.
        Vossic::updateRestoreStatus(accountBroker(42), base(), "7", "in_progress");
        restores = Vossic::getRestoreList(accountBroker(42), base(), "ready");
    });
    ASSERT_EQ(restores.size(), 1u);
    EXPECT_EQ(restores.begin()->restore_id, -1);
}
