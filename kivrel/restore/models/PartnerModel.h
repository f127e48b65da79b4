#pragma once
// One account (partner) of the signed-in user: the restores the account service offers for it, the one
// the user selected, and the factory of every restore model, which it ties to itself by a weak reference.
// Always owned by a shared pointer before a factory is called.

#include <boost/signals2/signal.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "kivrel/restore/models/RestoreModel.h"

namespace Ulvo {

class ArchiveRestoreModel;
class DecryptFileRestoreModel;
class MediaRestoreModel;
class UserModel;

class PartnerModel : public std::enable_shared_from_this<PartnerModel> {
public:
    typedef std::shared_ptr<PartnerModel> ptr;
    typedef std::list<RestoreModel::ptr> RestoreList;

    boost::signals2::signal<void()> restoreListChanged;
    // Emitted by the selection controller when the restore list could not be loaded.
    boost::signals2::signal<void()> restoreListError;
    boost::signals2::signal<void()> selectedRestoreChanged;

    PartnerModel(std::weak_ptr<UserModel> user, int32_t partnerId, std::wstring partnerName);
    ~PartnerModel();
    PartnerModel(const PartnerModel&) = delete;
    PartnerModel& operator=(const PartnerModel&) = delete;

    std::weak_ptr<UserModel> getUser() const { return m_user; }

    // A new online restore tied to this partner; not added to the restore list. Unless noAdapter, it makes
    // an account-service adapter of its own.
    RestoreModel::ptr createRestoreModel(int32_t restoreId, const std::wstring& restoreName,
                                         const std::wstring& creationTime, const std::wstring& machineAlias,
                                         int32_t machineId, const std::wstring& machineHash,
                                         const std::wstring& definition, bool noAdapter = true);

    // The local restores, made from the request texts the program wrote for them (restore id, request,
    // restore name, creation time text, machine alias); tied to this partner, not added to the list. A
    // request whose values are not what the writer puts there reads as an empty one.
    std::shared_ptr<ArchiveRestoreModel> createArchiveRestoreModel(int32_t restoreId, const std::wstring& request,
                                                                   const std::wstring& restoreName,
                                                                   const std::wstring& creationTime,
                                                                   const std::wstring& machineAlias);
    std::shared_ptr<DecryptFileRestoreModel> createDecryptFileRestoreModel(int32_t restoreId,
                                                                           const std::wstring& request,
                                                                           const std::wstring& restoreName,
                                                                           const std::wstring& creationTime,
                                                                           const std::wstring& machineAlias);
    // An empty request makes a model with no packages and no key; a request the reader rejects makes none
    // (null).
    std::shared_ptr<MediaRestoreModel> createMediaRestoreModel(int32_t restoreId, const std::wstring& request,
                                                               const std::wstring& restoreName,
                                                               const std::wstring& creationTime,
                                                               const std::wstring& machineAlias);

    // Replaces the list, then emits restoreListChanged outside the lock.
    void setRestoreList(RestoreList restores);
    RestoreList getRestoreList() const;
    // Removes every entry that is this model; emits nothing.
    void removeRestoreModel(const RestoreModel::ptr& restore);
    void setSelectedRestoreModel(const RestoreModel::ptr& restore);
    RestoreModel::ptr getSelectedRestoreModel() const;

    const int32_t partnerId;
    const std::wstring partnerName;

private:
    const std::weak_ptr<UserModel> m_user;
    mutable std::mutex m_restoresLock;  // guards the list and the selection; never held while emitting
    RestoreList m_restores;
    RestoreModel::ptr m_selectedRestore;
};

}  // namespace Ulvo
