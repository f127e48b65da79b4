// The transfer-log record's result code and values, and the system facts and description.
#include <gtest/gtest.h>

#include "kivrel/restore/lib/SystemDescription.h"
#include "kivrel/restore/lib/TransferLog.h"
#include "kivrel/restore/models/ModelFakes.h"
#include "kivrel/restore/models/RestoreState.h"

namespace {

// A restore whose files the persister reports as failed with these codes.
struct FailedRestore : ModelFakes::Restore {
    explicit FailedRestore(std::vector<OxbraeErrorCode> codes) : Restore(false) {
        model->allFilesRequested.connect([codes](Ulvo::RestoreModel::ptr, auto& files) {
            for (OxbraeErrorCode code : codes) {
                RestoreFile file = ModelFakes::file(L"C:\\f");
                file.lastError = code;
                files->push_back(file);
            }
        });
    }
};

TEST(TransferLogTest, ResultIsTheMostFrequentFileErrorLowestOnATie) {
    const auto KEY = OxbraeErrorCode::PERSONAL_KEY_MISSING, RECEIVE = OxbraeErrorCode::RECEIVE_FAILED;
    struct Case {
        std::vector<OxbraeErrorCode> codes;
        int32_t state;
        const char* result;
    } cases[] = {
        {{}, Ulvo::CANCELLED, "4294967287"},
        {{KEY, KEY, KEY, RECEIVE, RECEIVE, RECEIVE}, Ulvo::COMPLETED_WITH_FAILURES, "2147483651"},
        {{KEY, KEY, RECEIVE, OxbraeErrorCode::SUCCESS, OxbraeErrorCode::SUCCESS, OxbraeErrorCode::SUCCESS},
         Ulvo::PAUSED,
         "4294967250"},
        {{KEY}, Ulvo::COMPLETED, "0"},
        {{}, Ulvo::NETWORK_ERROR, "2147483655"},
        {{}, Ulvo::DESTINATION_MISSING, "4293918725"},
        {{}, Ulvo::PENDING, "4294967287"},
        {{}, Ulvo::RESTARTING_ELEVATED, "4294967287"},
        {{}, 77, "4294967287"},
    };
    for (const Case& c : cases) {
        FailedRestore restore(c.codes);
        EXPECT_EQ(Ulvo::buildTransferLog(*restore.model, c.state)["result"], c.result) << c.state;
    }
}

TEST(TransferLogTest, RecordHasEveryKeyInPlainDecimal) {
    FailedRestore restore({});
    restore.model->setTotals(5, 5000);
    restore.model->setProgress(3, 0);
    std::map<std::string, std::string> log = Ulvo::buildTransferLog(*restore.model, Ulvo::COMPLETED);
    EXPECT_EQ(log.size(), 15u);
    EXPECT_EQ(log["type"], "9");
    EXPECT_EQ(log["restore_id"], "42");
    EXPECT_EQ(log["files"], "5");
    EXPECT_EQ(log["size"], "5000");
    EXPECT_EQ(log["files_transferred"], "3");
    EXPECT_EQ(log["size_transferred"], "0");
    EXPECT_EQ(log["data_transfered_rate_avg"], "0");
    EXPECT_EQ(log["zephal_network_latency"], "-1");
    EXPECT_EQ(log["duration"], "0");
}

TEST(SystemDescriptionTest, FactsAndTheirNames) {
    uint32_t count = 3;
    EXPECT_FALSE(Ulvo::getOsFacts(nullptr, count));
    EXPECT_EQ(count, 8u);
    std::map<std::string, std::string> facts{{"platform", "win"}, {"other", "kept"}};
    Ulvo::addOsFacts(facts);
    EXPECT_EQ(facts.size(), 9u);
    EXPECT_EQ(facts["platform"], "linux");
    EXPECT_EQ(facts["other"], "kept");
    EXPECT_EQ(facts["arch"], sizeof(void*) == 8 ? "x64" : "x86");
    EXPECT_EQ(Ulvo::osFactText(1, 3), "PowerPC");
    EXPECT_EQ(Ulvo::osFactText(1, 9), "9");
    EXPECT_EQ(Ulvo::osFactName(9), "os8");
}

TEST(SystemDescriptionTest, DescriptionFromReleaseMachineAndKernel) {
    struct Case {
        const char* osRelease;
        const char* machine;
        const char* release;
        const char* text;
    } cases[] = {
        {"NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "x86_64", "6.1.0-18-amd64",
         "Debian GNU/Linux 12 (bookworm), 64-bit (kernel 6.1.0-18-amd64)"},
        {"PRETTY_NAME=Plain\n", "i686", "5.10.0", "Plain, 32-bit (kernel 5.10.0)"},
        {"", "riscv64", "6.6.0", "Linux (kernel 6.6.0)"},
        {"PRETTY_NAME=\"Say \\\"hi\\\"\"\n", "aarch64", "6.1", "Say \"hi\", 64-bit (kernel 6.1)"},
        {"PRETTY_NAME=x\n", "x86_64", "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(Ulvo::describeSystem(c.osRelease, c.machine, c.release), c.text);
    EXPECT_NE(Ulvo::describeSystem().find("(kernel "), std::string::npos);
}

}  // namespace
