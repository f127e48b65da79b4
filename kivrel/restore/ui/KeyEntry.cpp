/*
 * Reads the private key from a key dialog and gives it to the restore's user, either as typed text
 * or from a key file chosen earlier. importKeyFile only checks that the chosen file loads, then
 * shows its path in 1063 and sets keyFileImported. applyKeyFromDialog later loads that file again
 * from the path shown, or takes the typed text when no file was imported. Key material and typed
 * text are overwritten in memory after use.
 */
#include "kivrel/restore/ui/KeyEntry.h"

#include <algorithm>
#include <string>

#include "corvath/key_manager.h"
#include "kivrel/restore/models/PartnerModel.h"
#include "kivrel/restore/models/RestoreModel.h"
#include "kivrel/restore/models/UserModel.h"
#include "kivrel/restore/ui/BrandedDialog.h"
#include "platform/comdlg32/comdlg32.h"
#include "platform/user32/window.h"
#include "quarnel/exception.h"
#include "quarnel/string.h"

namespace Ulvo {

// Chooses the source that applyKeyFromDialog reads; it is set here only after an import whose file
// loaded, so a failed import keeps the earlier choice.
bool keyFileImported = false;

namespace {

constexpr int kKeyText = 1065, kKeyFile = 1063;

// The buffer holds maxChars plus the terminator, and GetDlgItemTextW returns the count it copied,
// so the resize drops the zero tail; with 259, a 300-character text comes back cut to 259.
std::wstring dialogText(HWND dialog, int id, int maxChars) {
    std::wstring text(size_t(maxChars) + 1, L'\0');
    text.resize(GetDlgItemTextW(dialog, id, text.data(), maxChars + 1));
    return text;
}

// Writes the element type's zero value over every element without changing the size, so the
// contents are overwritten in place rather than freed.
template <typename Text>
void wipe(Text& text) {
    std::fill(text.begin(), text.end(), typename Text::value_type());
}

}  // namespace

void clearKeyText(HWND dialog, int id) {
    // Overwritten before it is emptied: the control's old buffer then holds no key.
    const int length = GetWindowTextLengthW(GetDlgItem(dialog, id));
    if (length > 0) SetDlgItemTextW(dialog, id, std::wstring(size_t(length), L' ').c_str());
    SetDlgItemTextW(dialog, id, L"");
}

// The restore, its partner and its user are reached through weak pointers; if any of them has
// gone, the result is 165.
unsigned applyKeyFromDialog(HWND dialog, const std::shared_ptr<RestoreModel>& restore, bool replace) {
    std::shared_ptr<PartnerModel> partner = restore ? restore->getPartner().lock() : nullptr;
    std::shared_ptr<UserModel> user = partner ? partner->getUser().lock() : nullptr;
    // Nobody to give the key to: saying it was taken would retry the restore without it.
    if (!user) return 165;
    if (keyFileImported) {
        // The file is loaded again here from the path shown; the import only checked it.
        const std::wstring path = dialogText(dialog, kKeyFile, 259);
        if (path.empty()) return 164;
        Corvath::KeyManager::UserKeyList keys;
        try {
            keys = Corvath::KeyManager::loadKeyFile(Quarnel::toUtf8(path));
        } catch (const Quarnel::FileNotFoundException&) {
            return 164;
        } catch (const Quarnel::AccessDeniedException&) {
            return 164;
        } catch (const Corvath::KeyEmptyException&) {
            return 166;
        }
        // With replace, the user's existing keys are dropped first; without it, the file's keys
        // are added to them.
        if (replace) user->clearUserKeys();
        for (auto& [kind, material] : keys) {
            user->addUserKey(kind, material);
            // Each key's material is overwritten once it has been handed to the user, so the local
            // list holds no key when it goes out of scope.
            wipe(material);
        }
        // Applied to the selected restore only once every key of the file has been added.
        user->applyKeysToSelectedRestore();
        return 0;
    }
    std::wstring key = dialogText(dialog, kKeyText, 4095);
    unsigned result = 0;
    try {
        user->setPassphraseKey(key);
    } catch (const Corvath::KeyEmptyException&) {
        result = 165;
    }
    // The typed text is overwritten whether the passphrase was taken or refused as empty.
    wipe(key);
    return result;
}

void importKeyFile(HWND dialog) {
    std::wstring file = dialogText(dialog, kKeyFile, 259);
    // Padded to 260 characters so the buffer matches nMaxFile and the dialog opens with the
    // current path as its starting file.
    file.resize(260, L'\0');
    static const wchar_t kFilter[] = L"All Files (*.*)\0*.*\0";
    OPENFILENAMEW open{};
    open.lStructSize = OPENFILENAME_SIZE_VERSION_400W;
    open.hwndOwner = dialog;
    open.lpstrFilter = kFilter;
    open.lpstrFile = file.data();
    open.nMaxFile = 260;
    open.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_HIDEREADONLY;
    if (GetOpenFileNameW(&open) != TRUE) return;
    // The dialog writes a zero-terminated path, so the string is cut at the first zero.
    file.resize(std::wcslen(file.c_str()));
    try {
        Corvath::KeyManager::UserKeyList keys = Corvath::KeyManager::loadKeyFile(Quarnel::toUtf8(file));
        // The keys are loaded only to prove the file holds some, and are overwritten at once. On
        // any of the errors below, the path field and keyFileImported stay as they were.
        for (auto& entry : keys) wipe(entry.second);
    } catch (const Quarnel::FileNotFoundException&) {
        showErrorDialog(loadDialogString(164).c_str(), dialog);
        return;
    } catch (const Quarnel::AccessDeniedException&) {
        showErrorDialog(loadDialogString(164).c_str(), dialog);
        return;
    } catch (const Corvath::KeyEmptyException&) {
        showErrorDialog(loadDialogString(166).c_str(), dialog);
        return;
    }
    // The typed key goes first: its change notice would otherwise drop the file just chosen.
    clearKeyText(dialog, kKeyText);
    SetDlgItemTextW(dialog, kKeyFile, file.c_str());
    keyFileImported = true;
}

}  // namespace Ulvo
