/*
 * Runs the wizard's sign-in. AuthPanel sends the typed e-mail and password to the user model, and
 * OAuthPanel sends the model's token; neither moves on at once. Model signals come back to
 * onUserMessage as event codes. There the page selects a lone account or restore itself, sends the
 * wizard to the account or restore page when there are several, and reaches the options page once
 * a restore is selected. setWaiting keeps the page locked from request to reply.
 */
#include "kivrel/restore/ui/AuthPanel.h"

#include <cwchar>

#include "kivrel/restore/models/PartnerModel.h"
#include "kivrel/restore/models/UserModel.h"
#include "kivrel/restore/ui/BrandedDialog.h"
#include "kivrel/restore/ui/TextTemplates.h"
#include "platform/user32/window.h"

namespace Ulvo {

namespace {

// A message with "%s" standing for the service's web address (string 183).
std::wstring withSignInAddress(const std::wstring& format) {
    // Every "%s" is replaced, not only the first, before the text is cut to 4095 characters.
    std::wstring text = format;
    replaceAll(text, L"%s", loadDialogString(183));
    return text.substr(0, 4095);
}

}  // namespace

AuthPanel::AuthPanel(int index, std::shared_ptr<UserModel> user, int templateId)
    : WizardPanel(index, templateId), m_user(std::move(user)) {}

AuthPanel::~AuthPanel() { disconnectSignals(); }

void AuthPanel::connectUserSignals() {
    // Each signal is tied to the event code that onUserMessage switches on. The connections are
    // kept so that disconnectSignals can drop them.
    listen(m_user->partnersChanged, EVENT_PARTNERS_OR_TOTALS, m_userConnections);
    listen(m_user->selectedPartnerChanged, EVENT_PARTNER_SELECTED, m_userConnections);
    listen(m_user->authenticationError, EVENT_AUTH_FAILED_OR_STATUS_DONE, m_userConnections);
}

void AuthPanel::onInitDialog() {
    connectUserSignals();
    std::wstring heading = loadDialogString(149);
    replaceAll(heading, L"%Company%", loadDialogString(182));
    SetDlgItemTextW(m_window, 1090, heading.c_str());
    // A single-sign-on status already known at start is posted rather than handled here, so it
    // reaches onSignInFailed as lParam once initialisation is over.
    if (m_user->ssoStatus != SSO_NONE) postEvent(EVENT_AUTH_FAILED_OR_STATUS_DONE, m_user->ssoStatus);
}

void AuthPanel::setWaiting(bool waiting) {
    setBusy(waiting);
    setButtons(waiting ? 0 : PSWIZB_NEXT);
    EnableWindow(GetDlgItem(m_window, 1008), !waiting);
    EnableWindow(GetDlgItem(m_window, 1009), !waiting);
}

void AuthPanel::onSetActive() { setWaiting(false); }

void AuthPanel::onWizardNext() {
    // The page locks before the request so that a second Next cannot start another sign-in. Only a
    // reply in onUserMessage or the empty-field branch unlocks it, and stay() keeps the wizard
    // here meanwhile.
    setWaiting(true);
    const std::wstring email = itemText(1008, 256);
    std::wstring password = itemText(1009, 256);
    if (!email.empty() && !password.empty()) {
        m_user->authenticate(email, password);
    } else {
        showMessage(114);
        setWaiting(false);
    }
    // The page's copy of the password goes now; the user model keeps the one it signs in with.
    std::fill(password.begin(), password.end(), L'\0');
    stay();
}

void AuthPanel::onQueryCancel() { m_user->cancel(); }

// No account shows message 114 and unlocks the page. One account is selected here, which fires
// selectedPartnerChanged and continues in followSelectedPartner. Two or more unlock the page and
// leave the choice to the account page.
void AuthPanel::onPartnersChanged() {
    const UserModel::PartnerList partners = m_user->getPartners();
    if (partners.empty()) {
        showMessage(114);
        setWaiting(false);
    } else if (partners.size() == 1) {
        m_user->setSelectedPartner(partners.front());
    } else {
        setWaiting(false);
        goToPage(PAGE_ACCOUNTS);
    }
}

void AuthPanel::followSelectedPartner() {
    // The previous account's connections go first, so its restore signals cannot reach this page
    // once the selection has moved on. With no account selected, the page listens to nothing.
    dropAll(m_partnerConnections);
    m_partner = m_user->getSelectedPartner();
    if (!m_partner) return;
    listen(m_partner->restoreListChanged, EVENT_RESTORE_LIST, m_partnerConnections);
    listen(m_partner->restoreListError, EVENT_RESTORE_LIST_FAILED, m_partnerConnections);
    listen(m_partner->selectedRestoreChanged, EVENT_RESTORE_SELECTED, m_partnerConnections);
}

void AuthPanel::showNoRestore() { showMessage(withSignInAddress(loadDialogString(156))); }

void AuthPanel::onRestoreListChanged() {
    if (!m_partner) return;
    const PartnerModel::RestoreList restores = m_partner->getRestoreList();
    if (restores.empty()) {
        showNoRestore();
        // With zero or one account there is nothing else to pick, so the page unlocks for another
        // sign-in. With two or more, the user goes back to choose another account.
        if (m_user->getPartners().size() < 2)
            setWaiting(false);
        else
            goToPage(PAGE_ACCOUNTS);
    } else if (restores.size() == 1) {
        // Selecting the only restore fires selectedRestoreChanged, which arrives as
        // EVENT_RESTORE_SELECTED and leads to the options page.
        m_partner->setSelectedRestoreModel(restores.front());
    } else {
        setWaiting(false);
        goToPage(PAGE_RESTORES);
    }
}

void AuthPanel::onRestoreSelected() {
    if (m_partner) m_selectedRestore = m_partner->getSelectedRestoreModel();
    setWaiting(false);
    goToPage(PAGE_OPTIONS);
}

// Codes 1 and 2 unlock the page after their message. Codes 3 to 7 show the combined text but leave
// the page locked, and any other code is ignored.
void AuthPanel::onSignInFailed(LPARAM error) {
    switch (error) {
    case 1:
        showMessage(114);
        setWaiting(false);
        break;
    case 2:
        showMessage(157);
        setWaiting(false);
        break;
    case 3:
    case 4:
        showMessage(loadDialogString(197) + L"  " + withSignInAddress(loadDialogString(199)));
        break;
    case 5:
    case 6:
    case 7:
        showMessage(loadDialogString(198) + L"  " + withSignInAddress(loadDialogString(199)));
        break;
    default:
        break;
    }
}

INT_PTR AuthPanel::onUserMessage(WPARAM wParam, LPARAM lParam) {
    switch (HIWORD(wParam)) {
    case EVENT_PARTNERS_OR_TOTALS:
        onPartnersChanged();
        break;
    case EVENT_AUTH_FAILED_OR_STATUS_DONE:
        onSignInFailed(lParam);
        break;
    case EVENT_PARTNER_SELECTED:
        followSelectedPartner();
        // A restore list already loaded for the newly selected account is handled at once instead
        // of waiting for a list signal.
        if (m_partner && !m_partner->getRestoreList().empty()) onRestoreListChanged();
        break;
    case EVENT_RESTORE_LIST:
        onRestoreListChanged();
        break;
    case EVENT_RESTORE_LIST_FAILED:
        showMessage(157);
        if (m_user->getPartners().size() > 1)
            goToPage(PAGE_ACCOUNTS);
        else
            setWaiting(false);
        break;
    case EVENT_RESTORE_SELECTED:
        onRestoreSelected();
        break;
    case EVENT_REPLACE_QUERY:
        // The sender passes a pointer to a bool in lParam; this page always answers true and skips
        // a zero lParam.
        if (lParam) *reinterpret_cast<bool*>(lParam) = true;
        break;
    default:
        break;
    }
    return 0;
}

void AuthPanel::disconnectSignals() {
    dropAll(m_partnerConnections);
    dropAll(m_userConnections);
}

OAuthPanel::OAuthPanel(int index, std::shared_ptr<UserModel> user) : AuthPanel(index, std::move(user), 163) {}

void OAuthPanel::submitToken() {
    setBusy(true);
    setButtons(0);
    // The flag keeps onSetActive from unlocking the page while the token request is pending; any
    // reply to onUserMessage clears it.
    m_requestInFlight = true;
    m_user->authenticateWithToken(m_user->oauthToken);
}

void OAuthPanel::onInitDialog() {
    connectUserSignals();
    submitToken();
}

void OAuthPanel::onSetActive() {
    if (!m_requestInFlight) setWaiting(false);
}

void OAuthPanel::onWizardNext() {
    submitToken();
    stay();
}

void OAuthPanel::fallBack() {
    setBusy(false);
    setButtons(PSWIZB_NEXT);
    goToPage(PAGE_SIGN_IN);
}

INT_PTR OAuthPanel::onUserMessage(WPARAM wParam, LPARAM) {
    m_requestInFlight = false;
    switch (HIWORD(wParam)) {
    case EVENT_PARTNERS_OR_TOTALS: {
        const UserModel::PartnerList partners = m_user->getPartners();
        if (partners.empty()) {
            showMessage(114);
            fallBack();
        } else {
            // Unlike AuthPanel, the first account is always taken, even among several, so this
            // page never leads to the account choice.
            m_user->setSelectedPartner(partners.front());
        }
        break;
    }
    case EVENT_AUTH_FAILED_OR_STATUS_DONE:
        showMessage(114);
        fallBack();
        break;
    case EVENT_STATUS_FAILED:
    case EVENT_RESTORE_LIST_FAILED:
        showMessage(157);
        fallBack();
        break;
    case EVENT_PARTNER_SELECTED:
    case EVENT_RESTORE_LIST: {
        if (HIWORD(wParam) == EVENT_PARTNER_SELECTED) followSelectedPartner();
        if (!m_partner) break;
        const PartnerModel::RestoreList restores = m_partner->getRestoreList();
        // The first restore is taken likewise. An empty list at account selection waits for the
        // list signal, while an empty list from that signal ends at the sign-in page.
        if (!restores.empty())
            m_partner->setSelectedRestoreModel(restores.front());
        else if (HIWORD(wParam) == EVENT_RESTORE_LIST) {
            showNoRestore();
            goToPage(PAGE_SIGN_IN);
        }
        break;
    }
    case EVENT_RESTORE_SELECTED:
        onRestoreSelected();
        break;
    default:
        break;
    }
    return 0;
}

}  // namespace Ulvo
