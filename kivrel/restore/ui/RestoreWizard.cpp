/*
 * Builds the restore wizard as a modeless Wizard97 property sheet with one panel object per page
 * index. The wizard keeps each panel in m_pages for the sheet's lifetime. The start page comes
 * from the user's state: the token page after single sign-on, otherwise sign-in. A local restore
 * that the menu prepared overrides both.
 */
#include "kivrel/restore/ui/RestoreWizard.h"

#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/models/PartnerModel.h"
#include "kivrel/restore/models/UserModel.h"
#include "kivrel/restore/ui/AuthPanel.h"
#include "kivrel/restore/ui/ChoicePanels.h"
#include "kivrel/restore/ui/ChooseAesTarPanel.h"
#include "kivrel/restore/ui/ConfirmRestorePanel.h"
#include "kivrel/restore/ui/NewRestorePanel.h"
#include "kivrel/restore/ui/PrivateKeyPanel.h"
#include "platform/resource.h"

namespace Ulvo {

namespace {

// The page of a local restore the menu made, or -1 for a user who signs in.
int localRestorePage(const std::shared_ptr<UserModel>& user) {
    // Only the first partner and its first restore are looked at. Kind 0 means the user signs in.
    // For any other kind, the partner is selected here as a side effect.
    const UserModel::PartnerList partners = user->getPartners();
    if (partners.empty()) return -1;
    const std::shared_ptr<PartnerModel>& partner = partners.front();
    const PartnerModel::RestoreList restores = partner->getRestoreList();
    if (restores.empty() || restores.front()->kind() == 0) return -1;
    user->setSelectedPartner(partner);
    // Kind 3 goes to the device page without selecting a restore. Other kinds select the restore
    // and open its options.
    if (restores.front()->kind() == 3) return PAGE_DEVICE;
    partner->setSelectedRestoreModel(restores.front());
    return PAGE_OPTIONS;
}

}  // namespace

RestoreWizard::RestoreWizard() = default;

RestoreWizard::~RestoreWizard() {
    // Releases the panels from the last index to the first, the reverse of the order create made
    // them in.
    for (int index = kPages - 1; index >= 0; --index) m_pages[index].reset();
}

HWND RestoreWizard::create(const std::shared_ptr<RestoreWizard>& wizard,
                           const std::shared_ptr<EnvironmentModel>& environment,
                           const std::shared_ptr<UserModel>& user, HWND parent) {
    HMODULE module = ResourcesHelper::getModule();
    HPROPSHEETPAGE pages[kPages] = {};
    for (int index = 0; index < kPages; ++index) {
        std::shared_ptr<WizardPanel> page;
        switch (index) {
        case PAGE_DEVICE: page = std::make_shared<ChooseAesTarPanel>(index, user); break;
        case PAGE_SIGN_IN: page = std::make_shared<AuthPanel>(index, user); break;
        case PAGE_TOKEN: page = std::make_shared<OAuthPanel>(index, user); break;
        case PAGE_ACCOUNTS: page = std::make_shared<ChoosePartnerPanel>(index, user); break;
        case PAGE_RESTORES: page = std::make_shared<ChooseRestorePanel>(index, user); break;
        case PAGE_OPTIONS: page = std::make_shared<NewRestorePanel>(index, user); break;
        case PAGE_PRIVATE_KEY: page = std::make_shared<PrivateKeyPanel>(index, user); break;
        // Every index not named above gets the confirm panel, which is the only one given the
        // environment.
        default: page = std::make_shared<ConfirmRestorePanel>(index, environment, user); break;
        }
        PROPSHEETPAGEW description{};
        description.dwSize = sizeof description;
        description.dwFlags = PSP_HIDEHEADER;
        description.hInstance = module;
        // Each panel fills in the rest of the description before the sheet page is made from it.
        // CreatePropertySheetPageW copies the structure, so a local is enough.
        page->describe(description);
        wizard->m_pages[index] = std::move(page);
        pages[index] = CreatePropertySheetPageW(&description);
    }

    int first = user->ssoTokenObtained ? PAGE_TOKEN : PAGE_SIGN_IN;
    // For example, a user with a token whose first restore is of kind 3 starts on PAGE_DEVICE
    // instead of PAGE_TOKEN.
    if (int local = localRestorePage(user); local >= 0) first = local;

    PROPSHEETHEADERW header{};
    header.dwSize = sizeof header;
    header.dwFlags = PSH_WIZARD97 | PSH_USEPAGELANG | PSH_WATERMARK | PSH_MODELESS;
    header.hwndParent = parent;
    header.hInstance = module;
    header.pszIcon = MAKEINTRESOURCEW(140);
    header.nPages = kPages;
    header.nStartPage = UINT(first);
    header.phpage = pages;
    header.pszbmWatermark = MAKEINTRESOURCEW(143);
    header.pszbmHeader = MAKEINTRESOURCEW(132);
    // With PSH_MODELESS, PropertySheetW returns the sheet's window at once. A result of -1 means
    // the sheet wasn't created and becomes nullptr.
    INT_PTR sheet = PropertySheetW(&header);
    return sheet == -1 ? nullptr : reinterpret_cast<HWND>(sheet);
}

}  // namespace Ulvo
