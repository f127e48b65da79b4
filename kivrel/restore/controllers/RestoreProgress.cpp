/*
 * Makes the progress dialog once. The constructor calls show directly, and the restore-added
 * signal calls it again for each new restore, but the m_shown flag lets only the first call create
 * the dialog.
 */
#include "kivrel/restore/controllers/RestoreProgress.h"

#include "kivrel/restore/models/EnvironmentModel.h"
#include "kivrel/restore/ui/RestoreProgressDialog.h"

namespace Ulvo {

RestoreProgress::RestoreProgress(std::shared_ptr<EnvironmentModel> environment, HWND mainWindow)
    : m_environment(std::move(environment)), m_parent(mainWindow) {
    m_restoreAdded = m_environment->restoreAdded.connect([this](const std::shared_ptr<RestoreModel>&) { show(); });
    show();
}

RestoreProgress::~RestoreProgress() {
    // The signal is cut before the dialog is deleted, so a later restore-added signal cannot call
    // show on a destroyed controller.
    m_restoreAdded.disconnect();
    delete m_dialog;
    m_dialog = nullptr;
    m_parent = nullptr;
}

void RestoreProgress::show() {
    if (m_shown)
        return;
    m_shown = true;
    if (m_dialog)
        return;
    m_dialog = new RestoreProgressDialog(m_environment, m_parent);
    m_dialogWindow = m_dialog->create();
}

}  // namespace Ulvo
