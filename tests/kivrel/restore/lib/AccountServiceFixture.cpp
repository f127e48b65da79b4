#include "AccountServiceFixture.h"

#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/lib/SocketClient.h"
#include "quarnel/json.h"
#include "quarnel/string.h"
#include "support/resource_module.h"

namespace AccountServiceFixture {

namespace {

std::vector<std::pair<std::string, std::string>> pairsOf(const Quarnel::JSON::Value& value) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const Quarnel::JSON::Value& pair : std::get<Quarnel::JSON::Array>(value)) {
        const Quarnel::JSON::Array& two = std::get<Quarnel::JSON::Array>(pair);
        pairs.emplace_back(std::get<std::string>(two.at(0)), std::get<std::string>(two.at(1)));
    }
    return pairs;
}

std::string find(const std::vector<std::pair<std::string, std::string>>& pairs, const std::string& name) {
    for (const auto& [key, value] : pairs)
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    return std::string();
}

}  // namespace

TestPeers::AccountServicePeer* AccountServiceTest::s_service = nullptr;
TestPeers::TempDir* AccountServiceTest::s_dir = nullptr;

std::string Request::queryValue(const std::string& name) const {
    return find(query, name);
}
std::string Request::header(const std::string& name) const {
    return find(headers, name);
}

void AccountServiceTest::SetUpTestSuite() {
    s_service = new TestPeers::AccountServicePeer();
    s_dir = new TestPeers::TempDir("account-adapter");
    ASSERT_EQ(TestPeers::runShell(s_dir->path(), "mkdir -p ja && cp '" + s_service->caPath() + "' ja/ca.pem"),
              0);
    const std::string script = "CACERTS X509 \"ca.pem\"\nSTRINGTABLE\nBEGIN\n 102 \"ulvo\"\n 112 \"" +
                               baseUrl() + "\"\n 119 \"5.1.0\"\n 186 \"Ulvo Oxbrae\"\nEND\n";
    ASSERT_FALSE(TestPeers::buildResourceModule(s_dir->file("ja"), script).empty());
}

void AccountServiceTest::TearDownTestSuite() {
    delete s_service;
    delete s_dir;
    s_service = nullptr;
    s_dir = nullptr;
}

void AccountServiceTest::SetUp() {
    m_env.set("XDG_CONFIG_HOME", m_config.file("config"));
    m_env.set("LANG", "C");
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                             "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"})
        m_env.unset(name);
    ResourcesHelper::createInstance(L"ja", Quarnel::toUtf16(s_dir->path()));
    configure(serviceConfig());
}

void AccountServiceTest::TearDown() {
    ResourcesHelper::destroyInstance();
}

std::string AccountServiceTest::baseUrl(const std::string& host) {
    return s_service->baseUrl(host);
}

std::string AccountServiceTest::serviceConfig(const std::string& extraMembers) {
    std::string config = R"({"users": [{"email": "ann@example.com", "password": "Pa:ss w&rd",
        "token": "MixedCase.Token-9",
        "partners": [{"partner_id": 5, "root_admin_id": 42, "partner_name": "Acme"},
                     {"partner_id": 6, "partner_name": "Home"}],
        "escrowed_keys": [["k1", "text", "a2V5MQ=="]]}],
      "restores": [
        {"status": "ready", "account": 42, "record": {"restore_id": 7, "machine_id": 3, "machine_hash": "h1",
          "restore_name": "Seven", "restore_creation_time": "2026-01-01", "machine_alias": "pc",
          "restore_json_definition": "{}"}},
        {"status": "ready", "account": 42, "record": {"restore_id": 8, "machine_id": 3, "machine_hash": "h1",
          "restore_name": "Eight", "restore_creation_time": "2026-01-02", "machine_alias": "pc",
          "restore_json_definition": "{}"}}],
      "machines": {"h1": {"lines": ["quota:100", "user_spaceused:40", "encryption:1"]}},
      "files": {"/sso/ok": {"json": {"ulvo_user_email": "Ann@Example.com", "oauth_token": "MixedCase.Token-9"}},
                "/sso/other": {"json": {"VantryError": "x", "ulvo_user_email": "a@b", "oauth_token": "t"}},
                "/sso/half": {"json": {"ulvo_user_email": "Ann@Example.com"}}})";
    return config + extraMembers + "}";
}

void AccountServiceTest::configure(const std::string& json) {
    s_service->configure(json);
    s_service->clearRecord();
}

std::vector<Request> AccountServiceTest::records() const {
    std::vector<Request> result;
    const std::string text = TestPeers::readFile(s_service->recordPath());
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        if (line.empty()) continue;
        Quarnel::JSON::Value value;
        Quarnel::JSON::Parser parser(value);
        parser.run(line);
        EXPECT_TRUE(parser.final()) << line;
        const Quarnel::JSON::Object& object = std::get<Quarnel::JSON::Object>(value);
        Request request;
        request.path = std::get<std::string>(object.at("path"));
        request.query = pairsOf(object.at("query"));
        request.headers = pairsOf(object.at("headers"));
        if (const auto* user = std::get_if<std::string>(&object.at("user"))) request.user = *user;
        request.status = int(std::get<int64_t>(object.at("status")));
        result.push_back(std::move(request));
    }
    return result;
}

}  // namespace AccountServiceFixture
