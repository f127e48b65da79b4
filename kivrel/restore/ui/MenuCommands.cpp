/*
 * Menu commands that start local restores needing no account service: restoring an archive,
 * decrypting files or a folder, system state from a folder, or a device. Each handler first asks
 * for its input and returns if the user cancels. Then checkWizard lets a wizard showing give way,
 * and the restore starts either way. Each start builds an offline user with one partner holding
 * one restore, whose id comes from newLocalRestoreId, and announces the user through the
 * environment's userCreated.
 */
#include "kivrel/restore/ui/MenuCommands.h"

#include <cstdio>

#include "kivrel/restore/models/ArchiveRestoreModel.h"
#include "kivrel/restore/models/DecryptFileRestoreModel.h"
#include "kivrel/restore/models/EnvironmentModel.h"
#include "kivrel/restore/models/LocalRequests.h"
#include "kivrel/restore/models/MediaRestoreModel.h"
#include "kivrel/restore/models/PartnerModel.h"
#include "kivrel/restore/models/UserModel.h"
#include "kivrel/restore/ui/BrandedDialog.h"
#include "kivrel/restore/ui/FolderPicker.h"
#include "kivrel/restore/ui/LocalRestoreIds.h"
#include "platform/comdlg32/comdlg32.h"
#include "platform/user32/window.h"
#include "quarnel/log.h"

namespace Ulvo {

static Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("restore:menucommands");

namespace {

// The selection buffer in characters, shared by single and multiple selection.
constexpr DWORD kFileBuffer = 2048;

// The offline user with its one account; the restore goes into the account by the caller.
std::pair<std::shared_ptr<UserModel>, std::shared_ptr<PartnerModel>> offlineUser() {
    auto user = std::make_shared<UserModel>(SSO_NONE, std::nullopt);
    std::shared_ptr<PartnerModel> partner = user->createPartner(0, std::wstring());
    user->setPartners({partner});
    return {user, partner};
}

// The restore list is set before userCreated, so whatever handles the new user already finds its
// restore.
std::shared_ptr<UserModel> publish(const std::shared_ptr<EnvironmentModel>& environment,
                                   const std::shared_ptr<UserModel>& user,
                                   const std::shared_ptr<PartnerModel>& partner, const RestoreModel::ptr& restore) {
    partner->setRestoreList({restore});
    environment->userCreated(user);
    return user;
}

// A host without canReplaceWizard checks nothing. When the wizard refuses, its popup comes to the
// front, and the caller still starts its restore.
void checkWizard(const MenuCommandHost& host) {
    if (host.canReplaceWizard && !host.canReplaceWizard())
        SetForegroundWindow(GetWindow(host.mainWindow, GW_ENABLEDPOPUP));
}

}  // namespace

// The size argument is not used. Paths are appended to those already in paths; the result is true
// only when the first path is non-empty.
bool pickOpenFiles(HWND owner, const wchar_t* filter, size_t, std::vector<std::wstring>& paths, bool multiple) {
    std::wstring buffer(kFileBuffer, L'\0');
    OPENFILENAMEW open{};
    open.lStructSize = OPENFILENAME_SIZE_VERSION_400W;
    open.hwndOwner = owner;
    open.lpstrFilter = filter;
    open.nFilterIndex = 1;
    open.lpstrFile = buffer.data();
    open.nMaxFile = kFileBuffer;
    open.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | (multiple ? OFN_ALLOWMULTISELECT | OFN_EXPLORER : 0);
    if (GetOpenFileNameW(&open) != TRUE) return false;
    if (!multiple) {
        paths.emplace_back(buffer.c_str());
    } else {
        std::vector<std::wstring> parts;
        // With Explorer multi-select, the buffer holds zero-terminated parts ending in an empty
        // one; each step skips a part and its zero. For example, "C:\d", "a.txt", "b.txt" followed
        // by the final zero give three parts, so two paths built by Platform::selectedFilePath
        // from the folder and each name.
        for (size_t at = 0; at < buffer.size() && buffer[at]; at += parts.back().size() + 1)
            parts.emplace_back(buffer.c_str() + at);
        // A single part is one file chosen with its full path.
        if (parts.size() == 1)
            paths.push_back(parts.front());
        else
            for (size_t i = 1; i < parts.size(); ++i) paths.push_back(Platform::selectedFilePath(parts[0], parts[i]));
    }
    return !paths.empty() && !paths.front().empty();
}

void onRestoreFromArchive(const MenuCommandHost& host) {
    const std::wstring archives = loadDialogString(204), all = loadDialogString(205);
    // Filter pairs of label and pattern, each ending in a zero, with one more zero after the last
    // pair; the labels come from strings 204 and 205.
    std::wstring filter = archives + L" (*.zip;*.tar)" + L'\0' + L"*.zip;*.tar" + L'\0' + all + L'\0' + L"*.*" +
                          L'\0' + L'\0';
    // Capped at 512 characters.
    if (filter.size() > 512) filter.resize(512);
    std::vector<std::wstring> paths;
    if (!pickOpenFiles(host.mainWindow, filter.c_str(), filter.size(), paths, false)) return;
    checkWizard(host);
    startArchiveRestore(host.environment, paths.front());
}

void onDecryptFiles(const MenuCommandHost& host) {
    static const wchar_t kFilter[] = L"All\0*.*\0";
    std::vector<std::wstring> paths;
    // A single "All" filter, and several files may be chosen.
    if (!pickOpenFiles(host.mainWindow, kFilter, std::size(kFilter), paths, true)) return;
    checkWizard(host);
    startDecryptFilesRestore(host.environment, paths);
}

void onDecryptFolderContents(const MenuCommandHost& host) {
    // browseForFolder gives none when the user cancels.
    std::optional<std::wstring> folder = browseForFolder(host.mainWindow);
    if (!folder) return;
    checkWizard(host);
    startDecryptFilesRestore(host.environment, {*folder});
}

void onSystemStateFromFolder(const MenuCommandHost& host) {
    std::optional<std::wstring> folder = browseForFolder(host.mainWindow);
    if (!folder) return;
    checkWizard(host);
    startSystemStateFromFolder(host.environment, *folder);
}

std::shared_ptr<UserModel> startArchiveRestore(const std::shared_ptr<EnvironmentModel>& environment,
                                               const std::wstring& path) {
    auto [user, partner] = offlineUser();
    // The archive path goes into the request, and archiveRestoreName gives both the name and the
    // title.
    auto restore = partner->createArchiveRestoreModel(newLocalRestoreId(environment), writeArchiveFileRequest(path),
                                                      archiveRestoreName(), currentTimeText(), archiveRestoreName());
    return publish(environment, user, partner, restore);
}

std::shared_ptr<UserModel> startDecryptFilesRestore(const std::shared_ptr<EnvironmentModel>& environment,
                                                    const std::vector<std::wstring>& paths) {
    auto [user, partner] = offlineUser();
    auto restore =
        partner->createDecryptFileRestoreModel(newLocalRestoreId(environment), writeDecryptFilesRequest(paths),
                                               decryptFilesRestoreName(), currentTimeText(), decryptFilesRestoreTitle());
    return publish(environment, user, partner, restore);
}

std::shared_ptr<UserModel> startSystemStateFromFolder(const std::shared_ptr<EnvironmentModel>& environment,
                                                      const std::wstring& folder) {
    auto [user, partner] = offlineUser();
    auto restore = partner->createArchiveRestoreModel(newLocalRestoreId(environment), L"C:\\_fakePath", archiveRestoreName(),
                                                      currentTimeText(), archiveRestoreName());
    // The chosen folder becomes the restore's VSS staging directory.
    restore->setVssStagingDirectory(folder);
    // This build has no shadow-copy restore: the system state's initialisation fails as it does when the
    // service is missing, and the restore is cancelled as after any system-state run from a folder.
    constexpr uint32_t kNotImplemented = 0x80004001;
    // As int32_t, 0x80004001 is -2147467263.
    restore->vssResult = int32_t(kNotImplemented);
    restore->hasFailures = true;
    // printf shows the code as 80004001; the log line below writes the unsigned value in decimal,
    // 2147500033.
    std::printf("Failed to initialize restore: %08x\n", kNotImplemented);
    QUARNEL_LOG_INFO(g_log) << "Failed to initialize restore: " << kNotImplemented;
    partner->setRestoreList({restore});
    // Cancelled before userCreated, so the user is announced with a restore that has already
    // failed and been cancelled.
    restore->cancel();
    environment->userCreated(user);
    return user;
}

std::shared_ptr<UserModel> startDeviceRestore(const std::shared_ptr<EnvironmentModel>& environment) {
    auto [user, partner] = offlineUser();
    // A device restore has no request; it is made directly from the partner and the new id.
    auto restore = std::make_shared<MediaRestoreModel>(partner, newLocalRestoreId(environment));
    return publish(environment, user, partner, restore);
}

}  // namespace Ulvo
