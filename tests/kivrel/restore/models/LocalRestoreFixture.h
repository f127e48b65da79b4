#pragma once
// What the local restore tests share: an agent whose running flag the test controls, the user and partner
// a model belongs to, a source tree with the awkward names real backups hold, and diff -r.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "kivrel/restore/controllers/RestoreExpander.h"
#include "kivrel/restore/lib/Thread.h"
#include "kivrel/restore/models/PartnerModel.h"
#include "kivrel/restore/models/RestoreModel.h"
#include "kivrel/restore/models/UserModel.h"
#include "quarnel/string.h"
#include "support/peer_process.h"

namespace LocalRestore {

// Stands for the restore agent: running from construction until stop().
class Agent : public Ulvo::Thread {
public:
    Agent() { start(); }
    ~Agent() override {
        stop();
        join();
    }

protected:
    DWORD run() override {
        while (running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return 0;
    }
};

struct Owner {
    std::shared_ptr<Ulvo::UserModel> user = std::make_shared<Ulvo::UserModel>();
    std::shared_ptr<Ulvo::PartnerModel> partner = std::make_shared<Ulvo::PartnerModel>(user, 7, L"Partner");
};

// Runs the model's expansion to its end on the expander's thread.
inline void expand(Ulvo::RestoreModel& model) {
    std::shared_ptr<Ulvo::RestoreExpander> expander = model.makeExpander();
    expander->start();
    expander->join();
}

// A tree with a unicode name, an empty file and nested folders.
inline void makeTree(const std::string& root) {
    ASSERT_EQ(TestPeers::runShell(root,
                                  "mkdir -p src/docs/deep && cd src && "
                                  "printf 'alpha' > a.txt && : > empty.bin && "
                                  "printf 'Grüße' > docs/Grüße\\ 日本.txt && "
                                  "head -c 300000 /dev/urandom > docs/deep/random.bin"),
              0);
}

// The key text that opens the test's shipped-drive packages.
inline const std::string kPackageKey = "0123456789abcdef0123456789ABCDEF";

// The shell command that makes the package out of the tar in: a random IV, then the tar enciphered with
// AES-256-CBC by openssl enc.
inline std::string encipher(const std::string& in, const std::string& out) {
    return "openssl rand -out " + out + " 16 && iv=$(od -An -tx1 " + out +
           " | tr -d ' \\n') && openssl enc -aes-256-cbc -K " + Quarnel::hexstringFromData(kPackageKey) +
           " -iv $iv -in " + in + " >> " + out;
}

// diff -r's output; empty when the trees hold the same.
inline std::string differences(const std::string& left, const std::string& right) {
    std::string output;
    TestPeers::runCommand({"diff", "-r", left, right}, &output);
    return output;
}

}  // namespace LocalRestore
