/*
 * Sets up a shared account-service test peer for a test suite and talks to it over TLS through a
 * request broker. The peer, the IO manager and a TLS client context that trusts the peer's CA are
 * created once per suite, and each test gets a fresh broker. A test configures the peer with JSON,
 * sends requests, and then reads back the requests the peer recorded as one JSON object per line.
 * accountBroker puts account credentials in front of the broker, and run executes the test body on
 * a fiber.
 */
#include "corvath/account_service_fixture.h"

#include <strings.h>

#include "corvath/vossic.h"
#include "quarnel/http/broker_factory.h"
#include "quarnel/json.h"
#include "quarnel/string.h"
#include "support/run_on_fiber.h"

namespace CorvathTest {

namespace {

// Stands in for the authenticating broker: asks the credentials callback once, before the first request.
class FirstAttemptCredentials : public Quarnel::HTTP::RequestBrokerFilter {
public:
    FirstAttemptCredentials(Quarnel::HTTP::RequestBroker::ptr parent, Quarnel::HTTP::CredentialsCallback callback)
        : RequestBrokerFilter(std::move(parent)), m_callback(std::move(callback)) {}

    // The callback is called on every request with the request URI, a null challenge and 0. When
    // it returns true, the Authorization header gets its scheme and the base64 of "user:password";
    // when it returns false, the request goes on unchanged.
    std::shared_ptr<Quarnel::HTTP::ClientRequest> request(Quarnel::HTTP::Request& request, bool force,
                                                          Quarnel::HTTP::BodyCallback body) override {
        std::string scheme, realm, user, password;
        if (m_callback(request.requestLine.uri, nullptr, scheme, realm, user, password, 0)) {
            request.request.authorization.scheme = scheme;
            request.request.authorization.param = Quarnel::base64encode(user + ":" + password);
        }
        return parent()->request(request, force, body);
    }

private:
    Quarnel::HTTP::CredentialsCallback m_callback;
};

// The machine key "m 1&=+%" holds a space, "&", "=", "+" and "%", each of which has to be escaped
// to appear in a query or path.
const char kService[] = R"({
  "users": [{"email": "ann@example.com", "password": "pa:ss w&rd",
             "partners": [{"partner_id": 5, "root_admin_id": 42, "partner_name": "Acme"}],
             "escrowed_keys": [["k1", "Key one", "c2VjcmV0IGtleSBieXRlcw=="]]}],
  "restores": [{"status": "ready", "account": 42,
                "record": {"restore_id": 7, "machine_id": 3, "restore_name": "Docs", "machine_alias": "laptop",
                           "restore_creation_time": "2026-12-01", "restore_json_definition": "{}",
                           "machine_hash": "h1"}},
               {"record": {"restore_id": -1, "machine_id": 3}}],
  "machines": {"h1": {"lines": ["quota:100", "encryption:1"], "customer_key_url": "https://localhost/k"},
               "m 1&=+%": {"lines": ["quota:1", "encryption:0"]}}
})";

// Expects an array of two-string arrays. A wrong type throws std::bad_variant_access, and a pair
// shorter than two throws std::out_of_range from at().
std::vector<std::pair<std::string, std::string>> pairsOf(const Quarnel::JSON::Value& value) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const Quarnel::JSON::Value& pair : std::get<Quarnel::JSON::Array>(value)) {
        const Quarnel::JSON::Array& two = std::get<Quarnel::JSON::Array>(pair);
        pairs.emplace_back(std::get<std::string>(two.at(0)), std::get<std::string>(two.at(1)));
    }
    return pairs;
}

}  // namespace

TestPeers::AccountServicePeer* AccountServiceTest::s_service = nullptr;
Quarnel::IOManager* AccountServiceTest::s_io = nullptr;
std::shared_ptr<SSL_CTX> AccountServiceTest::s_tls;

std::vector<std::string> RecordedRequest::header(const std::string& name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : headers) {
        // Header names match ignoring ASCII case. The size test rejects a different length before
        // strcasecmp runs, and every matching value is returned in recorded order.
        if (key.size() == name.size() && strcasecmp(key.c_str(), name.c_str()) == 0)
            values.push_back(value);
    }
    return values;
}

std::vector<std::string> RecordedRequest::queryNames() const {
    std::vector<std::string> names;
    for (const auto& pair : query)
        names.push_back(pair.first);
    return names;
}

// ASSERT_EQ in a void function only returns from SetUpTestSuite, so the peer and the IO manager
// already exist when the CA fails to load.
void AccountServiceTest::SetUpTestSuite() {
    s_service = new TestPeers::AccountServicePeer();
    s_io = new Quarnel::IOManager(2);
    s_tls.reset(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    ASSERT_EQ(SSL_CTX_load_verify_locations(s_tls.get(), s_service->caPath().c_str(), nullptr), 1);
}

void AccountServiceTest::TearDownTestSuite() {
    delete s_io;
    s_io = nullptr;
    delete s_service;
    s_service = nullptr;
    s_tls.reset();
}

// configure("{}") resets the peer and clears its record, so records() sees only this test's
// requests.
void AccountServiceTest::SetUp() {
    configure("{}");
    Quarnel::HTTP::RequestBrokerOptions options;
    options.ioManager = s_io;
    options.tlsContext = s_tls.get();
    options.userAgent.push_back(Quarnel::HTTP::Product{"UlvoOxbrae", "1.0"});
    std::tie(m_broker, m_connections) = Quarnel::HTTP::createRequestBroker(options);
}

void AccountServiceTest::TearDown() {
    m_connections->abortConnections();
    m_broker.reset();
    m_connections.reset();
}

void AccountServiceTest::configure(const std::string& json) {
    s_service->configure(json);
    s_service->clearRecord();
}

// Inserts the script before the last "}", which closes kService's outer object. For example, path
// "/a" with step "\"body\": \"x\"" appends , "script": [{"path": "/a", "body": "x"}] inside it. An
// empty path returns kService unchanged.
std::string AccountServiceTest::serviceConfig(const std::string& path, const std::string& step) {
    std::string service = kService;
    if (!path.empty())
        service.insert(service.rfind('}'), R"(, "script": [{"path": )" + Quarnel::JSON::quote(path) + ", " + step + "}]");
    return service;
}

void AccountServiceTest::reply(const std::string& path, const std::string& body) {
    configure(serviceConfig(path, R"("body": )" + Quarnel::JSON::quote(body)));
}

// For a last line without a newline, find gives npos, substr takes the rest and start jumps to the
// end. A line that does not parse is reported, and std::get then throws if its value is no object.
// A "user" that is not a string leaves record.user at its default.
std::vector<RecordedRequest> AccountServiceTest::records() const {
    std::vector<RecordedRequest> result;
    const std::string text = TestPeers::readFile(s_service->recordPath());
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        if (line.empty())
            continue;
        Quarnel::JSON::Value value;
        Quarnel::JSON::Parser parser(value);
        parser.run(line);
        EXPECT_TRUE(parser.final()) << line;
        const Quarnel::JSON::Object& object = std::get<Quarnel::JSON::Object>(value);
        RecordedRequest record;
        record.connection = int(std::get<int64_t>(object.at("connection")));
        record.line = std::get<std::string>(object.at("line"));
        record.method = std::get<std::string>(object.at("method"));
        record.path = std::get<std::string>(object.at("path"));
        record.rawQuery = std::get<std::string>(object.at("raw_query"));
        record.query = pairsOf(object.at("query"));
        record.headers = pairsOf(object.at("headers"));
        if (const auto* user = std::get_if<std::string>(&object.at("user")))
            record.user = *user;
        record.status = int(std::get<int64_t>(object.at("status")));
        result.push_back(std::move(record));
    }
    return result;
}

// With more than one record the first is returned; with none, a default RecordedRequest, after the
// failed expectation.
RecordedRequest AccountServiceTest::onlyRecord() const {
    std::vector<RecordedRequest> all = records();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? RecordedRequest() : all.front();
}

Quarnel::URI AccountServiceTest::base(const std::string& host) const { return Quarnel::URI(s_service->baseUrl(host)); }

Quarnel::HTTP::RequestBroker::ptr AccountServiceTest::broker() const { return m_broker; }

// The scope is built from base() with its default host. The first seven callback arguments pass
// through to getCredentials, and the user name for id, kPassword and the scope are fixed.
Quarnel::HTTP::RequestBroker::ptr AccountServiceTest::accountBroker(int id) const {
    using namespace std::placeholders;
    const Corvath::Vossic::CredentialScope scope(base());
    return std::make_shared<FirstAttemptCredentials>(
        m_broker, std::bind(&Corvath::Vossic::getCredentials, _1, _2, _3, _4, _5, _6, _7,
                            Corvath::Vossic::accountUserName(id, kUser), std::string(kPassword), scope));
}

// The work runs on a fiber of the shared IO manager with a limit of 60 seconds.
void AccountServiceTest::run(const std::function<void()>& work) const {
    TestSupport::runOnFiber(*s_io, std::chrono::seconds(60), work);
}

}  // namespace CorvathTest
