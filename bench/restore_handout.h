#pragma once
// The hand-out of the restore-model benchmarks: a million queued files of a typical path length, taken and
// completed through the restore model by three download channels.

#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "kivrel/restore/models/PartnerModel.h"
#include "kivrel/restore/models/RestoreModel.h"

namespace RestoreHandout {

constexpr int kFiles = 1000000;
constexpr int kChannels = 3;

// A server path of typical length (37 characters).
inline RestoreFile queuedFile(int i) {
    RestoreFile file;
    wchar_t name[64];
    std::swprintf(name, 64, L"C:/Users/alice/Documents/f%07d.txt", i);
    file.path = name;
    file.size = 4096;
    file.stime = 1700000000 + i;
    return file;
}

inline std::shared_ptr<Ulvo::RestoreModel> queuedModel(const std::shared_ptr<Ulvo::PartnerModel>& partner) {
    auto model = std::make_shared<Ulvo::RestoreModel>(partner, 1, L"bench", L"", L"machine", 1, L"hash", L"");
    for (int i = 0; i < kFiles; ++i) model->queueFile(queuedFile(i));
    model->setTotals(kFiles, uint64_t(kFiles) * 4096);
    model->start(false);
    return model;
}

inline void runChannels(const std::function<void()>& channel) {
    std::vector<std::thread> threads;
    for (int c = 0; c < kChannels; ++c) threads.emplace_back(channel);
    for (std::thread& thread : threads) thread.join();
}

// Each channel takes and completes files until the queue is empty.
inline void handOutAll(Ulvo::RestoreModel& model) {
    runChannels([&] {
        for (;;) {
            RestoreFile file = model.nextFile();
            if (file.path.empty()) return;
            model.fileRestored(file);
        }
    });
}

}  // namespace RestoreHandout
