// Which stored coding nginx, as the storage service's object store, answers for an Accept-Encoding: as
// HTTP has it and as the fake storage service answers, "identity" is refused only with q=0, so a version
// stored as it is still comes to a request that names only other codings.

#include <gtest/gtest.h>

#include "corvath/storage_peers.h"
#include "corvath/zephal_client.h"
#include "quarnel/http/broker.h"
#include "quarnel/http/client.h"
#include "quarnel/http/http_stream.h"
#include "quarnel/iomanager.h"
#include "quarnel/streams/buffer.h"
#include "support/run_on_fiber.h"

using Corvath::ZephalClient;
using TestSupport::runOnFiber;

namespace {

constexpr uint64_t kContainer = 42;

TEST(NginxStorageCodings, AcceptEncodingChoosesTheStoredCodingOr406) {
    StorageTest::StorageFake fake("{}");
    StorageTest::StorageNginx nginx(fake.port());
    nginx.put(kContainer, "clear", "current", "identity", "as it is");
    nginx.put(kContainer, "patch", "current", "x-nimbal", "a patch");
    nginx.put(kContainer, "sealed", "current", "x-ciphertext", "enciphered");
    Quarnel::IOManager io{2};
    ZephalClient client(StorageTest::makeChain(io), nginx.uri(), kContainer);
    using Quarnel::HTTP::AcceptValue;
    struct Case {
        const char* name;
        std::vector<AcceptValue> accepted;
        int clear, patch, sealed;  // the status for each stored version
    };
    const Case cases[] = {
        {"no header", {}, 200, 200, 200},
        {"x-ciphertext", {{"x-ciphertext"}}, 200, 406, 200},
        {"x-nimbal", {{"x-nimbal"}}, 200, 200, 406},
        {"all three", {{"identity"}, {"x-nimbal"}, {"x-ciphertext"}}, 200, 200, 200},
        {"identity;q=0, x-ciphertext", {{"identity", 0}, {"x-ciphertext"}}, 406, 406, 200},
        {"x-nimbal;q=0, *", {{"x-nimbal", 0}, {"*"}}, 200, 406, 200},
        {"*", {{"*"}}, 200, 200, 200},
        {"*;q=0", {{"*", 0}}, 406, 406, 406},
        {"*;q=0, identity;q=0.5", {{"*", 0}, {"identity", 500}}, 200, 406, 406},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::pair<const char*, int> expected[] = {{"clear", c.clear}, {"patch", c.patch}, {"sealed", c.sealed}};
        for (const auto& [name, status] : expected) {
            SCOPED_TRACE(name);
            runOnFiber(io, [&] {
                Quarnel::HTTP::Request request;
                request.requestLine.uri = "/namedObjects/42/" + std::string(name);
                request.request.acceptEncoding = c.accepted;
                auto exchange = client.requestBroker()->request(request);
                EXPECT_EQ(exchange->response().statusLine.status, status);
                exchange->finish();
            });
        }
    }
    EXPECT_EQ(nginx.errorLog().find("[emerg]"), std::string::npos);
}

// A record's default form asks for the ciphertext only; a version stored as it is still comes, byte-exact.
TEST(NginxStorageCodings, PlainVersionComesToARequestForCiphertextOnly) {
    StorageTest::StorageFake fake("{}");
    StorageTest::StorageNginx nginx(fake.port());
    nginx.put(kContainer, "clear", "current", "identity", "stored as it is");
    Quarnel::IOManager io{2};
    ZephalClient client(StorageTest::makeChain(io), nginx.uri(), kContainer);
    runOnFiber(io, [&] {
        std::shared_ptr<Quarnel::HTTPStream> stored = client.getNamedObject("clear", 1);
        try {
            stored->start();
        } catch (const Quarnel::HTTP::InvalidResponseException& e) {
            FAIL() << e.what();  // the 406 of a store that takes a missing "identity" for a refusal
        }
        EXPECT_TRUE(stored->response().entity.contentEncoding.empty());
        Quarnel::Buffer bytes;
        while (stored->read(bytes, 65536) > 0) {
        }
        EXPECT_EQ(bytes.toString(), "stored as it is");
    });
}

}  // namespace
