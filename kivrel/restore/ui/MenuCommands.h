#pragma once
// The main window's commands that start a restore without a sign-in: restore from a zip or tar archive,
// decrypt files, decrypt a folder's contents, restore a machine's system state from a staged folder, and
// restore from a shipped drive. Each asks for its input, builds an offline user with one account and one
// restore of the matching kind, and publishes that user through the environment model, whose user signal
// makes the selection controller open the wizard for it. UI thread only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/user32/types.h"

namespace Ulvo {

class EnvironmentModel;
class UserModel;

// What the commands need of the program: its main window (the owner of the choosers), its environment
// model, and the question whether the open wizard may be replaced (when it may not, the wizard is brought
// to the front and the command goes on all the same).
struct MenuCommandHost {
    HWND mainWindow = nullptr;
    std::shared_ptr<EnvironmentModel> environment;
    std::function<bool()> canReplaceWizard;
};

// The main window's commands 0x8004 to 0x8008.
void onRestoreFromArchive(const MenuCommandHost& host);
void onDecryptFiles(const MenuCommandHost& host);
void onDecryptFolderContents(const MenuCommandHost& host);
void onSystemStateFromFolder(const MenuCommandHost& host);

// The builders; each returns the user it published.
std::shared_ptr<UserModel> startArchiveRestore(const std::shared_ptr<EnvironmentModel>& environment,
                                               const std::wstring& path);
std::shared_ptr<UserModel> startDecryptFilesRestore(const std::shared_ptr<EnvironmentModel>& environment,
                                                    const std::vector<std::wstring>& paths);
std::shared_ptr<UserModel> startSystemStateFromFolder(const std::shared_ptr<EnvironmentModel>& environment,
                                                      const std::wstring& folder);
// Command 0x8008; asks nothing of an open wizard.
std::shared_ptr<UserModel> startDeviceRestore(const std::shared_ptr<EnvironmentModel>& environment);

// The file-open dialog over the owner: false when cancelled or nothing was chosen. A multiple selection
// gives every chosen file's full path.
bool pickOpenFiles(HWND owner, const wchar_t* filter, size_t filterLength, std::vector<std::wstring>& paths,
                   bool multiple);

}  // namespace Ulvo
