#pragma once
// What a restore model asks of its account-service adapter. The adapter runs every call as a job on its
// own thread and reports through its signals, emitted on that thread.

#include <boost/signals2/signal.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "kivrel/restore/lib/OxbraeErrors.h"

namespace Ulvo {

class PartnerModel;
class RestoreModel;
class UserModel;

class VossicAdapter {
public:
    virtual ~VossicAdapter() = default;

    // Setting a restore's status failed: restore id, the status text, the error code.
    boost::signals2::signal<void(unsigned long, std::string, OxbraeErrorCode)> restoreStatusFailed;
    // The backed-up machine's encryption type, or 0x40000000 with failed true.
    boost::signals2::signal<void(int32_t, bool)> encryptionTypeLoaded;

    virtual void setUser(const std::shared_ptr<UserModel>& user) = 0;
    virtual void setPartner(const std::shared_ptr<PartnerModel>& partner) = 0;
    virtual void updateRestoreStatus(int32_t restoreId, const std::string& status) = 0;
    virtual void updateRestoreCounts(const std::shared_ptr<RestoreModel>& restore) = 0;
    virtual void loadEncryptionType(const std::shared_ptr<RestoreModel>& restore) = 0;
    virtual void logTransfer(const std::shared_ptr<UserModel>& user, const std::shared_ptr<RestoreModel>& restore) = 0;
    // Whether the caller runs on the adapter's own thread, where the adapter must not be destroyed (its
    // destruction waits for that thread).
    virtual bool onOwnThread() const { return false; }
};

}  // namespace Ulvo
