#pragma once
// The restore of files the user holds in their encrypted form: each chosen file, or each file below a
// chosen folder, is copied beside its place below the destination, decrypted there with the key sets, and
// moved into place. The queued path of a file below a chosen folder begins with that folder's name; a
// chosen file is queued by its name, made distinct from an earlier chosen file of the same name by the
// expander, so that every chosen file is restored.

#include <string>
#include <vector>

#include "kivrel/restore/models/ArchiveRestoreModel.h"

namespace Ulvo {

class DecryptFileRestoreModel : public ArchiveRestoreModel {
public:
    DecryptFileRestoreModel(std::weak_ptr<PartnerModel> partner, int32_t restoreId,
                            std::vector<std::wstring> chosenPaths, std::wstring restoreName,
                            std::wstring creationDate, std::wstring machineName, std::wstring restoreJson);

    int32_t kind() const override { return 2; }
    std::shared_ptr<RestoreExpander> makeExpander() override;
    void runLocalRestore(const Thread* agent) override;

    const std::vector<std::wstring>& getChosenPaths() const { return m_chosenPaths; }

    // The source of a queued path: the chosen file it names, or the file below a chosen folder's parent;
    // empty when there is none.
    std::wstring sourceFor(const std::wstring& queuedPath) const;

private:
    const std::vector<std::wstring> m_chosenPaths;
};

// A chosen file's queued name: its own name, or, when an earlier chosen file has that name, the name with
// " (n)" before its extension.
std::wstring chosenFileQueuedName(const std::wstring& fileName, int occurrence);

}  // namespace Ulvo
