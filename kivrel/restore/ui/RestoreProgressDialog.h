#pragma once
// The progress view that fills the main window's client area for the program's whole life: the list of
// restore panels with the brand picture below it. It adds a panel for every restore the environment model
// holds or gets, asks before quitting while a restore is active, and at quit lets go of the models after
// each unfinished restore reported its counts once more. UI thread only.

#include <boost/signals2/connection.hpp>

#include <memory>

#include "kivrel/restore/ui/AlphaBitmap.h"
#include "platform/user32/types.h"

namespace Ulvo {

class EnvironmentModel;
class RestoreModel;
class RestoreProgressList;

class RestoreProgressDialog {
public:
    // Subscribes to the environment model; makes no window.
    RestoreProgressDialog(std::shared_ptr<EnvironmentModel> environment, HWND parent);
    // Deletes the list with its panels and the brand picture; the window goes with the main window.
    virtual ~RestoreProgressDialog();
    RestoreProgressDialog(const RestoreProgressDialog&) = delete;
    RestoreProgressDialog& operator=(const RestoreProgressDialog&) = delete;

    // Makes the dialog inside the parent, a panel per restore, and fits the parent around it.
    HWND create();
    // Drops every connection to the models and the list; unfinished restores report their counts.
    virtual void detach();

    HWND window() const { return m_window; }
    RestoreProgressList* list() const { return m_list.get(); }

    void onRestoreAdded(std::shared_ptr<RestoreModel> restore);
    void onQuit();
    // Quits, after asking when a restore is active.
    void confirmClose();
    void layout();
    void onListResized(RestoreProgressList* list);
    // The list window's top-left corner in the dialog's client coordinates.
    POINT listOrigin() const;

private:
    static INT_PTR dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

    std::shared_ptr<EnvironmentModel> m_environment;
    HWND m_window = nullptr;
    HWND m_parent;
    std::unique_ptr<RestoreProgressList> m_list;
    std::unique_ptr<AlphaBitmap> m_brand;
    boost::signals2::connection m_restoreAdded;
    boost::signals2::connection m_quit;
    boost::signals2::connection m_listResized;
    bool m_detached = false;
};

}  // namespace Ulvo
