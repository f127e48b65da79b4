/*
 * Lists encrypted packages from the local drives in a multiple-selection list and reads the
 * shipping key from an edit. Next stays enabled only while a package is selected and the key is
 * not blank. On Next, createDeviceRestore checks the key against each selected package, writes a
 * device restore request from the good ones and makes it the selected account's only restore. Each
 * copy of the key or request made here is zeroed before it goes out of scope.
 */
#include "kivrel/restore/ui/ChooseAesTarPanel.h"

#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <algorithm>

#include "kivrel/restore/lib/MediaRestoreDevice.h"
#include "kivrel/restore/models/LocalRequests.h"
#include "kivrel/restore/models/MediaRestoreModel.h"
#include "kivrel/restore/models/PartnerModel.h"
#include "kivrel/restore/models/UserModel.h"
#include "kivrel/restore/ui/BrandedDialog.h"
#include "kivrel/restore/ui/KeyEntry.h"
#include "kivrel/restore/ui/LocalRestoreIds.h"
#include "platform/user32/controls.h"
#include "platform/user32/window.h"
#include "quarnel/string.h"

namespace Ulvo {

namespace {

constexpr int kPackages = 1108, kKey = 1109;

template <typename Text>
void wipe(Text& text) {
    // The characters are zeroed in place and the length is kept, so the buffer is overwritten
    // rather than released.
    std::fill(text.begin(), text.end(), typename Text::value_type());
}

}  // namespace

std::string ChooseAesTarPanel::mountTable = "/proc/self/mountinfo";
std::string ChooseAesTarPanel::blockDevices = "/sys/block";

ChooseAesTarPanel::ChooseAesTarPanel(int index, std::shared_ptr<UserModel> user)
    : WizardPanel(index, 208), m_user(std::move(user)) {}

ChooseAesTarPanel::~ChooseAesTarPanel() = default;

void ChooseAesTarPanel::onDestroy() { clearKeyText(m_window, kKey); }

std::string ChooseAesTarPanel::keyText() const {
    std::wstring typed = itemText(kKey, 39);
    std::string key = Quarnel::toUtf8(typed);
    wipe(typed);
    // Trimming makes a key of only spaces count as empty, so such a key never enables Next.
    boost::algorithm::trim(key);
    return key;
}

void ChooseAesTarPanel::refreshPackages() {
    m_packages.clear();
    MediaRestoreDevice device(mountTable, blockDevices);
    device.findDrives();
    for (const MediaRestoreDrive& drive : device.drives()) {
        std::wstring root = drive.root;
        std::replace(root.begin(), root.end(), L'\\', L'/');
        if (!root.empty() && root.back() == L'/') root.pop_back();
        for (const std::wstring& name : drive.packages) m_packages.push_back(root + L"/" + name);
    }
    SendDlgItemMessageW(m_window, kPackages, LB_RESETCONTENT, 0, 0);
    for (size_t row = 0; row < m_packages.size(); ++row) {
        SendDlgItemMessageW(m_window, kPackages, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(m_packages[row].c_str()));
        // Every package starts selected. A rescan after a device change selects them all again and
        // drops the user's own choice.
        SendDlgItemMessageW(m_window, kPackages, LB_SETSEL, TRUE, LPARAM(row));
    }
    updateButtons();
}

void ChooseAesTarPanel::updateButtons() {
    std::string key = keyText();
    const bool ready = SendDlgItemMessageW(m_window, kPackages, LB_GETSELCOUNT, 0, 0) > 0 && !key.empty();
    wipe(key);
    setButtons(ready ? PSWIZB_NEXT : 0);
}

void ChooseAesTarPanel::onSetActive() {
    setButtons(0);
    refreshPackages();
}

void ChooseAesTarPanel::onDeviceChange() { refreshPackages(); }

INT_PTR ChooseAesTarPanel::onCommand(WPARAM wParam, LPARAM) {
    if ((LOWORD(wParam) == kPackages && HIWORD(wParam) == LBN_SELCHANGE) ||
        (LOWORD(wParam) == kKey && HIWORD(wParam) == EN_CHANGE))
        updateButtons();
    return 0;
}

bool ChooseAesTarPanel::createDeviceRestore(std::wstring& failure) {
    failure.clear();
    std::string key = keyText();
    const LRESULT selected = SendDlgItemMessageW(m_window, kPackages, LB_GETSELCOUNT, 0, 0);
    if (selected <= 0 || key.empty()) {
        wipe(key);
        return false;
    }
    // LB_GETSELITEMS writes the selected row numbers into this buffer, sized from the count just
    // read.
    std::vector<int> rows(size_t(selected), 0);
    SendDlgItemMessageW(m_window, kPackages, LB_GETSELITEMS, WPARAM(selected), reinterpret_cast<LPARAM>(rows.data()));
    std::vector<std::wstring> good, bad;
    for (int row : rows) {
        if (row < 0 || size_t(row) >= m_packages.size()) continue;
        const std::wstring& package = m_packages[size_t(row)];
        (checkArchiveKey(package, key) ? good : bad).push_back(package);
    }
    // One failing package stops the whole restore. The first %s in string 20029 becomes the
    // failing paths, one per line, and the text is cut to 4095 characters.
    if (!bad.empty()) {
        wipe(key);
        std::wstring text = loadDialogString(20029);
        const size_t at = text.find(L"%s");
        if (at != std::wstring::npos) text.replace(at, 2, boost::algorithm::join(bad, L"\n"));
        failure = text.substr(0, 4095);
        return false;
    }
    if (good.empty()) {
        wipe(key);
        return false;
    }
    std::shared_ptr<PartnerModel> partner = m_user->getSelectedPartner();
    if (!partner) {
        wipe(key);
        return false;
    }
    std::wstring request = writeDeviceRestoreRequest(good, key);
    wipe(key);
    std::shared_ptr<MediaRestoreModel> model = partner->createMediaRestoreModel(
        newLocalRestoreId(), request, deviceRestoreName(), currentTimeText(), deviceRestoreTitle());
    wipe(request);
    if (!model) return false;
    // The list is replaced by this one restore before it is selected, so the restore choice page
    // would offer nothing else.
    partner->setRestoreList({model});
    partner->setSelectedRestoreModel(model);
    return true;
}

void ChooseAesTarPanel::onWizardNext() {
    std::wstring failure;
    if (createDeviceRestore(failure)) {
        // The restore holds the key now; the page's copy goes.
        clearKeyText(m_window, kKey);
        goToPage(PAGE_OPTIONS);
    } else if (!failure.empty()) {
        showMessage(failure);
    }
    stay();
}

void ChooseAesTarPanel::onQueryCancel() { m_user->cancel(); }

}  // namespace Ulvo
