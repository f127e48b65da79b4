#pragma once
// The restore of files the user holds in their encrypted form: each chosen file, or each file below a
// chosen folder, is copied beside its place below the destination, decrypted there with the key sets, and
// moved into place. A chosen file is queued by its name, a file below a chosen folder by the folder's name
// and its path below it, "/" between the names (on Linux the one character no name holds). Chosen files
// and folders of one name, from different places, get distinct names, so that every one is restored.

#include <optional>
#include <string>
#include <vector>

#include "kivrel/restore/models/ArchiveRestoreModel.h"

namespace Ulvo {

// A chosen file or folder as the restore names it.
struct ChosenItem {
    std::wstring path;   // as chosen
    std::string native;  // this machine's path of it
    bool exists = false;
    bool folder = false;
    // The queued name of the file, or the first component of the queued paths of the folder's files.
    std::wstring name;
};

// The chosen paths, in order, as they are on disk now; an existing one is named by its last component, or,
// when an earlier one holds that name, by the name with " (n)" (before a file's extension).
std::vector<ChosenItem> chosenItems(const std::vector<std::wstring>& chosenPaths);

class DecryptFileRestoreModel : public ArchiveRestoreModel {
public:
    DecryptFileRestoreModel(std::weak_ptr<PartnerModel> partner, int32_t restoreId,
                            std::vector<std::wstring> chosenPaths, std::wstring restoreName,
                            std::wstring creationDate, std::wstring machineName, std::wstring restoreJson);

    int32_t kind() const override { return 2; }
    std::shared_ptr<RestoreExpander> makeExpander() override;
    void runLocalRestore(const Thread* agent) override;

    const std::vector<std::wstring>& getChosenPaths() const { return m_chosenPaths; }

protected:
    // Queued paths are this machine's names: split at "/" only.
    std::optional<std::vector<std::string>> componentsOf(const std::string& name) const override;

private:
    const std::vector<std::wstring> m_chosenPaths;
};

// A chosen file's queued name: its own name, or, when an earlier chosen file has that name, the name with
// " (n)" before its extension.
std::wstring chosenFileQueuedName(const std::wstring& fileName, int occurrence);

}  // namespace Ulvo
