/*
 * Fills a list box with the user's accounts or the selected account's restores and marks the
 * model's current selection. On Next or a double click, it writes the chosen row back into the
 * model. Rows match model positions one to one because the list and the lookup both use the same
 * getPartners or getRestoreList order. Neither page moves on by itself; stay() holds the wizard
 * until the coordinating sign-in page reacts to the selection.
 */
#include "kivrel/restore/ui/ChoicePanels.h"

#include <iterator>

#include "kivrel/restore/models/PartnerModel.h"
#include "kivrel/restore/models/UserModel.h"
#include "platform/user32/controls.h"
#include "platform/user32/window.h"

namespace Ulvo {

namespace {

constexpr int kList = 1019;

// The list's current row as a position in the list of models; end() when it names none.
template <typename List>
typename List::const_iterator chosenEntry(HWND page, const List& list) {
    LRESULT row = SendDlgItemMessageW(page, kList, LB_GETCURSEL, 0, 0);
    // LB_GETCURSEL gives -1 when no row is selected, which ends up as end(), just like a row past
    // the list.
    if (row < 0 || size_t(row) >= list.size()) return list.end();
    return std::next(list.begin(), row);
}

template <typename List, typename Entry>
LRESULT rowOf(const List& list, const Entry& entry) {
    LRESULT row = 0;
    for (const auto& each : list) {
        if (each == entry) return row;
        ++row;
    }
    // An entry not in the list, including a null selection, marks the first row.
    return 0;
}

}  // namespace

ChoosePartnerPanel::ChoosePartnerPanel(int index, std::shared_ptr<UserModel> user)
    : WizardPanel(index, 141), m_user(std::move(user)) {}

void ChoosePartnerPanel::onSetActive() {
    setBusy(false);
    enableBackNext();
    EnableWindow(GetDlgItem(m_window, kList), TRUE);
    SendDlgItemMessageW(m_window, kList, LB_RESETCONTENT, 0, 0);
    const UserModel::PartnerList partners = m_user->getPartners();
    for (const auto& partner : partners)
        SendDlgItemMessageW(m_window, kList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(partner->partnerName.c_str()));
    SendDlgItemMessageW(m_window, kList, LB_SETCURSEL, WPARAM(rowOf(partners, m_user->getSelectedPartner())), 0);
    enableBackNext();
}

void ChoosePartnerPanel::choose() {
    setBusy(true);
    setButtons(0);
    // The list and the wizard buttons stay locked after a choice; onSetActive re-enables them when
    // the page is shown again.
    EnableWindow(GetDlgItem(m_window, kList), FALSE);
    const UserModel::PartnerList partners = m_user->getPartners();
    auto chosen = chosenEntry(m_window, partners);
    if (chosen != partners.end()) m_user->setSelectedPartner(*chosen);
}

void ChoosePartnerPanel::onWizardNext() {
    choose();
    stay();
}

void ChoosePartnerPanel::onWizardBack() {
    // Back always returns to the e-mail sign-in page rather than the page before.
    goToPage(PAGE_SIGN_IN);
    stay();
}

void ChoosePartnerPanel::onQueryCancel() { m_user->cancel(); }

INT_PTR ChoosePartnerPanel::onCommand(WPARAM wParam, LPARAM) {
    // A double click acts as Next; other notifications are returned unhandled as 0.
    if (HIWORD(wParam) != LBN_DBLCLK) return 0;
    choose();
    return 1;
}

ChooseRestorePanel::ChooseRestorePanel(int index, std::shared_ptr<UserModel> user)
    : WizardPanel(index, 144), m_user(std::move(user)) {}

void ChooseRestorePanel::onSetActive() {
    SendDlgItemMessageW(m_window, kList, LB_RESETCONTENT, 0, 0);
    if (auto partner = m_user->getSelectedPartner()) {
        const PartnerModel::RestoreList restores = partner->getRestoreList();
        for (const auto& restore : restores)
            SendDlgItemMessageW(m_window, kList, LB_ADDSTRING, 0,
                                reinterpret_cast<LPARAM>(restore->getDisplayName().c_str()));
        SendDlgItemMessageW(m_window, kList, LB_SETCURSEL,
                            WPARAM(rowOf(restores, partner->getSelectedRestoreModel())), 0);
    }
    enableBackNext();
}

void ChooseRestorePanel::choose() {
    auto partner = m_user->getSelectedPartner();
    if (!partner) return;
    const PartnerModel::RestoreList restores = partner->getRestoreList();
    auto chosen = chosenEntry(m_window, restores);
    if (chosen != restores.end()) partner->setSelectedRestoreModel(*chosen);
}

void ChooseRestorePanel::onWizardNext() {
    choose();
    stay();
}

void ChooseRestorePanel::onWizardBack() {
    // With one account at most, the account page was skipped, so Back jumps to sign-in. With
    // several, the move is left to the wizard.
    if (m_user->getPartners().size() < 2) {
        goToPage(PAGE_SIGN_IN);
        stay();
    }
}

void ChooseRestorePanel::onQueryCancel() { m_user->cancel(); }

INT_PTR ChooseRestorePanel::onCommand(WPARAM wParam, LPARAM) {
    if (HIWORD(wParam) != LBN_DBLCLK) return 0;
    choose();
    return 1;
}

}  // namespace Ulvo
