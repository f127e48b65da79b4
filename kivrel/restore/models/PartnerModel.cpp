#include "kivrel/restore/models/PartnerModel.h"

#include <variant>

#include "kivrel/restore/models/ArchiveRestoreModel.h"
#include "kivrel/restore/models/DecryptFileRestoreModel.h"
#include "kivrel/restore/models/LocalRequests.h"
#include "kivrel/restore/models/MediaRestoreModel.h"
#include "quarnel/log.h"

namespace Ulvo {

static Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("restore:partnermodel");

PartnerModel::PartnerModel(std::weak_ptr<UserModel> user, int32_t partnerId, std::wstring partnerName)
    : partnerId(partnerId), partnerName(std::move(partnerName)), m_user(std::move(user)) {
    QUARNEL_LOG_TRACE(g_log) << this << "created";
}

PartnerModel::~PartnerModel() {
    QUARNEL_LOG_TRACE(g_log) << this << " destroyed";
}

RestoreModel::ptr PartnerModel::createRestoreModel(int32_t restoreId, const std::wstring& restoreName,
                                                   const std::wstring& creationTime,
                                                   const std::wstring& machineAlias, int32_t machineId,
                                                   const std::wstring& machineHash,
                                                   const std::wstring& definition, bool noAdapter) {
    return std::make_shared<RestoreModel>(weak_from_this(), restoreId, restoreName, creationTime, machineAlias,
                                          machineId, machineHash, definition, noAdapter);
}

std::shared_ptr<ArchiveRestoreModel> PartnerModel::createArchiveRestoreModel(int32_t restoreId,
                                                                            const std::wstring& request,
                                                                            const std::wstring& restoreName,
                                                                            const std::wstring& creationTime,
                                                                            const std::wstring& machineAlias) {
    std::wstring archivePath;
    try {
        archivePath = readArchiveFileRequest(request);
    } catch (const std::bad_variant_access&) {
        QUARNEL_LOG_ERROR(g_log) << this << " archive request without a path: " << restoreId;
    }
    return std::make_shared<ArchiveRestoreModel>(weak_from_this(), restoreId, archivePath, restoreName,
                                                 creationTime, machineAlias, request);
}

std::shared_ptr<DecryptFileRestoreModel> PartnerModel::createDecryptFileRestoreModel(
    int32_t restoreId, const std::wstring& request, const std::wstring& restoreName,
    const std::wstring& creationTime, const std::wstring& machineAlias) {
    std::vector<std::wstring> paths;
    try {
        paths = readDecryptFilesRequest(request);
    } catch (const std::bad_variant_access&) {
        paths.clear();
        QUARNEL_LOG_ERROR(g_log) << this << " decrypt request without its paths: " << restoreId;
    }
    return std::make_shared<DecryptFileRestoreModel>(weak_from_this(), restoreId, paths, restoreName, creationTime,
                                                     machineAlias, request);
}

std::shared_ptr<MediaRestoreModel> PartnerModel::createMediaRestoreModel(int32_t restoreId,
                                                                        const std::wstring& request,
                                                                        const std::wstring& restoreName,
                                                                        const std::wstring& creationTime,
                                                                        const std::wstring& machineAlias) {
    std::vector<std::wstring> packages;
    std::string key;
    if (!request.empty()) {
        bool read = false;
        try {
            read = readDeviceRestoreRequest(request, packages, key);
        } catch (const std::bad_variant_access&) {
        }
        if (!read) {
            QUARNEL_LOG_ERROR(g_log) << this << " device request without its packages and key: " << restoreId;
            return nullptr;
        }
    }
    return std::make_shared<MediaRestoreModel>(weak_from_this(), restoreId, packages, key, restoreName, creationTime,
                                               machineAlias, request);
}

void PartnerModel::setRestoreList(RestoreList restores) {
    QUARNEL_LOG_TRACE(g_log) << this << " set restore list";
    {
        std::lock_guard<std::mutex> lock(m_restoresLock);
        m_restores.swap(restores);
    }
    // The old models are released here, outside the lock: a model's destructor may join its expander.
    restores.clear();
    restoreListChanged();
}

PartnerModel::RestoreList PartnerModel::getRestoreList() const {
    std::lock_guard<std::mutex> lock(m_restoresLock);
    return m_restores;
}

void PartnerModel::removeRestoreModel(const RestoreModel::ptr& restore) {
    RestoreList removed;
    std::lock_guard<std::mutex> lock(m_restoresLock);
    for (auto it = m_restores.begin(); it != m_restores.end();) {
        auto next = std::next(it);
        if (*it == restore) removed.splice(removed.end(), m_restores, it);
        it = next;
    }
}

void PartnerModel::setSelectedRestoreModel(const RestoreModel::ptr& restore) {
    {
        std::lock_guard<std::mutex> lock(m_restoresLock);
        m_selectedRestore = restore;
    }
    selectedRestoreChanged();
}

RestoreModel::ptr PartnerModel::getSelectedRestoreModel() const {
    std::lock_guard<std::mutex> lock(m_restoresLock);
    return m_selectedRestore;
}

}  // namespace Ulvo
