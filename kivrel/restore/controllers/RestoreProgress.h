#pragma once
// Puts the progress view into the program's main window: makes the progress dialog once, as a child of
// the main window, and deletes it when the controller goes. Start-up holds it in a shared pointer and
// releases it first at shutdown. UI thread only.

#include <boost/signals2/connection.hpp>

#include <memory>

#include "platform/user32/types.h"

namespace Ulvo {

class EnvironmentModel;
class RestoreModel;
class RestoreProgressDialog;

class RestoreProgress {
public:
    // The dialog goes into the given window: the main window, whose handle start-up keeps.
    RestoreProgress(std::shared_ptr<EnvironmentModel> environment, HWND mainWindow);
    ~RestoreProgress();
    RestoreProgress(const RestoreProgress&) = delete;
    RestoreProgress& operator=(const RestoreProgress&) = delete;

    // Makes the dialog on the first call; later calls (one per restore added) do nothing.
    void show();

    // The progress dialog's window, to which the main window forwards WM_SIZE; null before show.
    HWND dialogWindow() const { return m_dialogWindow; }
    RestoreProgressDialog* dialog() const { return m_dialog; }

private:
    std::shared_ptr<EnvironmentModel> m_environment;
    HWND m_parent;
    HWND m_dialogWindow = nullptr;
    bool m_shown = false;
    RestoreProgressDialog* m_dialog = nullptr;
    boost::signals2::connection m_restoreAdded;
};

}  // namespace Ulvo
