// What every account-service operation sends, as the fake service recorded it: path, query in its
// order and escaping, headers and credentials; and how each operation fails on the service's error
// texts, on other statuses and on connections cut short.

#include <boost/exception/diagnostic_information.hpp>

#include <functional>

#include "corvath/account_service_fixture.h"
#include "corvath/vossic.h"
#include "quarnel/http/client.h"
#include "quarnel/json.h"
#include "quarnel/string.h"

namespace Vossic = Corvath::Vossic;
using CorvathTest::AccountServiceTest;
using CorvathTest::RecordedRequest;

namespace {

// An operation with its other arguments fixed, given only the broker and the base URI.
typedef std::function<void(Vossic::BrokerPtr, const Quarnel::URI&)> Call;

// name keys the expected query and the traces; path is where the fake must record the request.
struct Operation {
    const char* name;
    const char* path;
    Call call;
};

// Every operation, called with the arguments whose wire form the request test checks.
std::vector<Operation> operations() {
    // The seven operations, with arguments chosen to exercise escaping, empty values and repeated
    // names.
    return {
        {"machineGetInfo", "/client/machine_get_info",
         [](Vossic::BrokerPtr b, const Quarnel::URI& u) {
             Vossic::MachineInfo info;
             // The machine id holds a space and &=+% to test escaping: it goes out as
             // m+1%26%3D%2B%25. The key-hash bytes 0x0a 0xff go out as the hex "0aff", and alias
             // and mac go out as bare names with no value.
             Vossic::machineGetInfo(b, u, "m 1&=+%", "", "S-1", "", "", "CH", std::string("\x0a\xff", 2), info);
         }},
        {"getEncryptionKeys", "/client/get_encryption_keys",
         [](Vossic::BrokerPtr b, const Quarnel::URI& u) { Vossic::getEncryptionKeys(b, u, "ulvo", "5.2"); }},
        {"getCKeyUrl", "/client/config",
         [](Vossic::BrokerPtr b, const Quarnel::URI& u) { Vossic::getCKeyUrl(b, u, "h1"); }},
        {"getRestoreList", "/client/load_restores",
         [](Vossic::BrokerPtr b, const Quarnel::URI& u) { Vossic::getRestoreList(b, u, "ready"); }},
        {"logTransfers", "/client/log_transfer",
         [](Vossic::BrokerPtr b, const Quarnel::URI& u) {
             // Both maps hold a restore_id, and the query below shows both are sent, 7 before 8.
             Vossic::logTransfers(b, u, "M", "C", "", {{"restore_id", "7"}, {"Sid", "x y"}},
                                  {{"result", "ok"}, {"restore_id", "8"}});
         }},
        {"updateRestoreCounts", "/client/update_restore_file_counts",
         [](Vossic::BrokerPtr b, const Quarnel::URI& u) { Vossic::updateRestoreCounts(b, u, -1, 10, 3); }},
        {"updateRestoreStatus", "/client/update_restore_status",
         [](Vossic::BrokerPtr b, const Quarnel::URI& u) { Vossic::updateRestoreStatus(b, u, "7", "in_progress"); }},
    };
}

}  // namespace

TEST_F(AccountServiceTest, EachOperationSendsItsPathQueryAndCredentialsOnce) {
    configure(serviceConfig());
    // Queries exactly as the fake recorded them. updateRestoreCounts(-1, 10, 3) becomes
    // restore_id=-1, files_requested_count=10 and files_completed_count=3.
    const std::map<std::string, std::string> queries = {
        {"machineGetInfo", "alias&country=CH&key_hash=0aff&mac&machineid=m+1%26%3D%2B%25&sid=S-1"},
        {"getEncryptionKeys", "codename=ulvo&ver=5.2"},
        {"getCKeyUrl", "machine_hash=h1&only=userinfo.encryption_key_url"},
        {"getRestoreList", "restore_manager_status=ready"},
        // Equal names from the fixed parameters and both maps are all sent, in the order added.
        {"logTransfers", "codename=C&machineid=M&restore_id=7&restore_id=8&result=ok&Sid=x+y"},
        {"updateRestoreCounts", "files_completed_count=3&files_requested_count=10&restore_id=-1"},
        {"updateRestoreStatus", "restore_id=7&restore_manager_status=in_progress"},
    };
    // A base URI with a path and a query of its own: the operation's path and parameters replace them.
    Quarnel::URI withPath = base();
    // The base's path and query are dropped: each request goes to its operation's own path with
    // its own query.
    withPath.path = "/api/v1/";
    withPath.query("x=1");
    for (const Operation& operation : operations()) {
        SCOPED_TRACE(operation.name);
        // Configuring afresh for each operation lets onlyRecord see only that operation's request.
        configure(serviceConfig());
        run([&] { operation.call(accountBroker(42), withPath); });
        const RecordedRequest sent = onlyRecord();
        EXPECT_EQ(sent.method, "GET");
        EXPECT_EQ(sent.path, operation.path);
        EXPECT_EQ(sent.rawQuery, queries.at(operation.name));
        // The fake answered 200 to every operation.
        EXPECT_EQ(sent.status, 200);
        // Basic credentials of the account, sent with the first request: no challenge was needed.
        EXPECT_EQ(sent.user, std::string("42 ") + CorvathTest::kUser);
        // There is a single Authorization header, sent without waiting for a challenge.
        EXPECT_EQ(sent.header("Authorization").size(), 1u);
        const std::vector<std::string> multiDc = sent.header("X-Multi-DC");
        // X-Multi-DC: 1 is sent only by machineGetInfo.
        EXPECT_EQ(multiDc, std::string(operation.name) == "machineGetInfo" ? std::vector<std::string>{"1"}
                                                                            : std::vector<std::string>{});
    }
}

TEST_F(AccountServiceTest, PartnerListSignsInWithThePlainUserName) {
    configure(serviceConfig());
    Quarnel::URI withQuery = base();
    withQuery.path = "/api/";
    withQuery.query("x=1");
    std::set<Vossic::PartnerDefinition> partners;
    // broker() has no account id, so the Basic credentials are the plain user name and the
    // password.
    run([&] { partners = Vossic::getPartnerList(broker(), withQuery, CorvathTest::kUser, CorvathTest::kPassword); });
    ASSERT_EQ(partners.size(), 1u);
    EXPECT_EQ(partners.begin()->root_admin_id, 42);
    const RecordedRequest sent = onlyRecord();
    EXPECT_EQ(sent.path, "/client/load_users");
    EXPECT_EQ(sent.rawQuery, "x=1");  // no parameters of its own: the base URI's query stays
    // The header is exactly "Basic " followed by the base64 of "user:password", with no id in
    // front.
    EXPECT_EQ(sent.header("Authorization"),
              std::vector<std::string>{"Basic " + Quarnel::base64encode(std::string(CorvathTest::kUser) + ":" +
                                                                        CorvathTest::kPassword)});
}

TEST_F(AccountServiceTest, AccountWithoutIdSendsThePlainUserName) {
    configure(serviceConfig());
    // An account id of -1 sends the plain user name, as accountUserName(-1, ...) gives it.
    run([&] { Vossic::updateRestoreStatus(accountBroker(-1), base(), "-1", "completed"); });
    EXPECT_EQ(onlyRecord().user, CorvathTest::kUser);
}

TEST_F(AccountServiceTest, ErrorTextsAreVossicExceptionsWhateverTheirCase) {
    // A body that starts with "error" in any case is an error text, and the exception's message
    // and what() hold the whole body, later lines included. "erro" is too short, and "OK, no
    // error" does not start with it.
    struct Case {
        const char* body;
        bool error;
    } cases[] = {
        {"ERROR: Unknown restore", true}, {"error", true}, {"Error: x\r\nmore", true},
        {"erro", false},                   // four bytes are never an error text
        {"OK, no error", false}, {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        reply("/client/update_restore_status", c.body);
        // A call that succeeds must match a case without an error text, and any VossicException
        // must match one that has it.
        try {
            run([&] { Vossic::updateRestoreStatus(accountBroker(42), base(), "7", "completed"); });
            EXPECT_FALSE(c.error);
        } catch (const Vossic::VossicException& e) {
            EXPECT_TRUE(c.error);
            EXPECT_EQ(e.message, c.body);
            EXPECT_STREQ(e.what(), c.body);
        }
    }
}

TEST_F(AccountServiceTest, RestoreCountsAcceptOkAndShortReplies) {
    // Bodies of four bytes or fewer pass whatever they hold. Of the longer ones, "ok all done"
    // passes, while "Accepted" and "ERROR: Bad Restore" throw with the body in lower case.
    struct Case {
        const char* body;
        const char* error;  // the exception's message, null for success
    } cases[] = {
        {"OK", nullptr},          {"OK\r\n", nullptr}, {"ok all done", nullptr}, {"", nullptr},
        {"nope", nullptr},        // four bytes or fewer pass whatever they hold
        {"ERROR: Bad Restore", "error: bad restore"}, {"Accepted", "accepted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        reply("/client/update_restore_file_counts", c.body);
        try {
            run([&] { Vossic::updateRestoreCounts(accountBroker(42), base(), 7, 10, 3); });
            EXPECT_EQ(c.error, nullptr);
        } catch (const Vossic::VossicException& e) {
            ASSERT_NE(c.error, nullptr);
            EXPECT_EQ(e.message, c.error);
        }
    }
}

TEST_F(AccountServiceTest, EveryOperationFailsOnOtherStatusesAndCutConnections) {
    // status is what the failing request's response must carry, or 0 where the connection failed
    // and no answer was read. A 500 with an error text still fails as an invalid response. The two
    // later cuts carry a partner-list body that never arrives whole.
    struct Failure {
        const char* step;
        int status;  // 0: a failure of the connection, not an answer
    } failures[] = {
        {R"("status": 500, "body": "ERROR: fails")", 500},
        {R"("status": 401, "headers": {"WWW-Authenticate": "Basic realm=\"x\""})", 401},
        {R"("status": 404)", 404},
        {R"("cut": "close")", 0},
        {R"("cut": "head", "body": "[{\"partner_id\": 1}]")", 0},
        {R"("cut": "body", "body": "[{\"partner_id\": 1}, {\"partner_id\": 2}]")", 0},
    };
    std::vector<Operation> all = operations();
    // The partner list joins the other seven with the plain user's credentials, so every operation
    // meets every failure.
    all.push_back({"getPartnerList", "/client/load_users", [](Vossic::BrokerPtr b, const Quarnel::URI& u) {
                       Vossic::getPartnerList(b, u, CorvathTest::kUser, CorvathTest::kPassword);
                   }});
    for (const Operation& operation : all) {
        for (const Failure& failure : failures) {
            SCOPED_TRACE(std::string(operation.name) + " " + failure.step);
            // Only this operation's path misbehaves, in the way the step describes.
            configure(serviceConfig(operation.path, failure.step));
            // getPartnerList needs the broker without an account id.
            const bool partners = std::string(operation.name) == "getPartnerList";
            try {
                run([&] { operation.call(partners ? broker() : accountBroker(42), base()); });
                ADD_FAILURE() << "no failure";
            } catch (const Quarnel::HTTP::InvalidResponseException& e) {
                // An invalid response keeps its request, so the status that was read can be
                // checked against the case.
                ASSERT_TRUE(e.request());
                EXPECT_EQ(e.request()->response().statusLine.status, failure.status);
            } catch (const Quarnel::Exception& e) {
                // Any other Quarnel exception must come from a connection failure; otherwise its
                // diagnostic is printed.
                EXPECT_EQ(failure.status, 0) << boost::diagnostic_information(e);
            }
            // A 401 is not answered: the credentials went with the one request, and that was all.
            if (failure.status == 401) {
                // A 401 is not retried: exactly one request reached the fake.
                EXPECT_EQ(records().size(), 1u);
            }
        }
    }
}
