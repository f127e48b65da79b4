#include <gtest/gtest.h>

#include "kivrel/restore/controllers/RestoreAgent.h"
#include "kivrel/restore/models/EnvironmentModel.h"
#include "tests/kivrel/restore/models/ModelFakes.h"

namespace {

using Code = OxbraeErrorCode;
using Ulvo::RestoreAgent;

class Agent : public RestoreAgent {
public:
    using RestoreAgent::RestoreAgent;
    int64_t currentTime() const override { return 777; }
};

// One restore with n queued files and an agent that never runs its thread.
struct Completion {
    explicit Completion(int n, bool elevated = false) : restore(true) {
        environment->elevated = elevated;
        restore.model->setDestination(L"/tmp/completion-test");
        for (int i = 0; i < n; ++i) restore.model->queueFile(ModelFakes::file(L"f" + std::to_wstring(i)));
        restore.model->setTotals(n, 10u * n);
        restore.model->setState(Ulvo::RUNNING);
        restore.model->fileRestoredSignal.connect([this](auto, RestoreFile f) { restored.push_back(f); });
        restore.model->fileFailedSignal.connect([this](auto, RestoreFile f) { failed.push_back(f); });
        restore.model->fileQueued.connect([this](auto, RestoreFile f) { requeued.push_back(f); });
    }
    // Hands out the next file and completes it with the code.
    void complete(Code code) {
        RestoreFile file = restore.model->nextFile();
        restore.model->localPathFor(file, false);
        file.lastError = code;
        agent.fileRestoredCallback(file, restore.model);
    }
    ModelFakes::Restore restore;
    std::shared_ptr<Ulvo::EnvironmentModel> environment = std::make_shared<Ulvo::EnvironmentModel>();
    Agent agent{environment};
    std::vector<RestoreFile> restored, failed, requeued;
};

TEST(FileCompletion, EachCodeLeavesTheFileInOnePlace) {
    enum Place { RESTORED, FAILED, QUEUED };
    struct Case {
        Code code;
        Place place;
        int32_t state;  // the restore's state afterwards
        int32_t failures;
        bool elevated = false;
    };
    const Case cases[] = {
        {Code::SUCCESS, RESTORED, Ulvo::RUNNING, 0},
        {Code::FILE_NOT_ON_SERVER, FAILED, Ulvo::RUNNING, 1},
        {Code::SERVICE_UNAVAILABLE, FAILED, Ulvo::RUNNING, 1},
        {Code::RECEIVE_FAILED, FAILED, Ulvo::RUNNING, 1},
        {Code::FILE_HASH_FAILURE, FAILED, Ulvo::RUNNING, 1},
        {Code::NO_INTERNET_CONNECTION, QUEUED, Ulvo::NETWORK_ERROR, 1},
        {Code::INSIGNIFICANT_FILE, RESTORED, Ulvo::RUNNING, 0},
        {Code::DISK_MISSING, QUEUED, Ulvo::DISK_MISSING, 1},
        {Code::ACCESS_DENIED, QUEUED, Ulvo::ACCESS_DENIED, 1},
        {Code::FILE_OPEN_ERROR, FAILED, Ulvo::RUNNING, 1, true},
        {Code::SSL_PROTOCOL_ERROR, QUEUED, Ulvo::RUNNING, 1},
        {Code::FILE_EXISTS, RESTORED, Ulvo::RUNNING, 0},
        {Code::WRITE_ERROR, FAILED, Ulvo::RUNNING, 1},
        {Code::DISK_FULL, QUEUED, Ulvo::DISK_FULL, 1},
        {Code::AUTHENTICATION_ERROR, QUEUED, Ulvo::AUTHENTICATION_FAILED, 1},
        // a pause or a stop is no fault of the file
        {Code::CANCELLED, QUEUED, Ulvo::RUNNING, 0},
        {Code::ADAPTER_STOPPED, QUEUED, Ulvo::RUNNING, 0},
        {static_cast<Code>(-252), FAILED, Ulvo::RUNNING, 1},
        // a name the file system refuses: this file only
        {Code::PATH_TOO_LONG, FAILED, Ulvo::RUNNING, 1},
        {Code::ENTRY_EXTRACTION_FAILED, FAILED, Ulvo::RUNNING, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int32_t>(c.code));
        Completion completion(3, c.elevated);
        completion.complete(c.code);
        EXPECT_EQ(completion.restore.model->getState(), c.state);
        const std::vector<RestoreFile>& list = c.place == RESTORED ? completion.restored
                                               : c.place == FAILED ? completion.failed
                                                                   : completion.requeued;
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(completion.restored.size() + completion.failed.size() + completion.requeued.size(), 1u);
        EXPECT_EQ(list[0].failureCount, c.failures);
        if (c.place == QUEUED) {
            EXPECT_EQ(list[0].lastError == Code::SUCCESS, c.failures == 0);
        }
        if (c.place == RESTORED) {
            EXPECT_EQ(list[0].finishTime, 777);
        }
    }
}

TEST(FileCompletion, TokenUserRetriesPermissionDeniedUntilTheRunReachesTen) {
    Completion completion(50);
    completion.restore.user->ssoTokenObtained = true;
    for (int i = 0; i < 9; ++i) completion.complete(Code::AUTHENTICATION_ERROR);
    EXPECT_EQ(completion.restore.model->getState(), Ulvo::RUNNING);
    completion.complete(Code::SUCCESS);  // breaks the run
    for (int i = 0; i < 9; ++i) completion.complete(Code::AUTHENTICATION_ERROR);
    EXPECT_EQ(completion.restore.model->getState(), Ulvo::RUNNING);
    completion.complete(Code::AUTHENTICATION_ERROR);
    EXPECT_EQ(completion.restore.model->getState(), Ulvo::AUTHENTICATION_FAILED);
    EXPECT_EQ(completion.requeued.size(), 19u);
}

// A certificate that does not verify fails every file the same way: requeued a few times, then the
// restore halts instead of requeueing for ever.
TEST(FileCompletion, TlsFailuresInARowHaltTheRestore) {
    Completion completion(20);
    for (int i = 0; i < RestoreAgent::kTlsFailureLimit - 1; ++i) completion.complete(Code::SSL_PROTOCOL_ERROR);
    completion.complete(Code::SUCCESS);  // breaks the run
    for (int i = 0; i < RestoreAgent::kTlsFailureLimit - 1; ++i) completion.complete(Code::SSL_PROTOCOL_ERROR);
    EXPECT_EQ(completion.restore.model->getState(), Ulvo::RUNNING);
    completion.complete(Code::SSL_PROTOCOL_ERROR);
    EXPECT_EQ(completion.restore.model->getState(), Ulvo::NETWORK_ERROR);
    EXPECT_EQ(completion.requeued.size(), size_t(2 * RestoreAgent::kTlsFailureLimit - 1));
}

TEST(FileCompletion, KeyFailuresGiveFilesUpThenHalt) {
    struct Case {
        int32_t encryptionType;
        bool withKey;
        int skippedBeforeHalt;  // -1: never halts
    };
    for (const Case& c : {Case{0, false, -1}, Case{17, true, 3}, Case{17, false, 0}}) {
        SCOPED_TRACE(c.encryptionType);
        Completion completion(3);
        completion.restore.model->onEncryptionType(c.encryptionType, false);
        if (c.withKey) completion.restore.user->addUserKey(1, "k");
        for (int i = 0; i < 3; ++i) completion.complete(Code::PERSONAL_KEY_MISSING);
        completion.restore.model->requeueFailedFiles();
        completion.complete(Code::PERSONAL_KEY_MISSING);
        if (c.skippedBeforeHalt < 0) {
            EXPECT_NE(completion.restore.model->getState(), Ulvo::WRONG_PRIVATE_KEY);
        } else {
            EXPECT_EQ(completion.restore.model->getState(), Ulvo::WRONG_PRIVATE_KEY);
            EXPECT_EQ(completion.agent.privateKeyFailureCount(), 0);
        }
        if (c.skippedBeforeHalt == 3) {
            EXPECT_EQ(completion.failed.size(), 3u);
        }
    }
}

}  // namespace
