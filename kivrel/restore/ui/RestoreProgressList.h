#pragma once
// The vertically scrolling list of the progress dialog: one panel per restore, stacked in the order the
// restores were added, or a short text and a link that opens the wizard when there is none. Only one
// panel shows its details at a time. UI thread only.

#include <boost/signals2/signal.hpp>

#include <list>
#include <memory>

#include "platform/user32/types.h"

namespace Ulvo {

class EnvironmentModel;
class RestoreModel;
class RestoreProgressPanel;

class RestoreProgressList {
public:
    // Emitted when the list changed its own height (a single panel opened or closed its details).
    boost::signals2::signal<void(RestoreProgressList*)> resized;

    RestoreProgressList(HWND parent, std::shared_ptr<EnvironmentModel> environment);
    ~RestoreProgressList();
    RestoreProgressList(const RestoreProgressList&) = delete;
    RestoreProgressList& operator=(const RestoreProgressList&) = delete;

    HWND window() const { return m_window; }
    const std::list<RestoreProgressPanel*>& panels() const { return m_panels; }

    void addPanel(const std::shared_ptr<RestoreModel>& restore);
    // Called by a panel whose restore went, after it destroyed its window: disconnects and deletes it.
    void removePanel(RestoreProgressPanel* panel);
    // At quit: the panels' signals no longer reach the list, and unfinished restores report their counts.
    void detachPanels();
    void layout();
    void onPanelResized(RestoreProgressPanel* panel);
    void onPanelDetailsOpened(RestoreProgressPanel* panel);
    void scrollBy(int delta);

private:
    static INT_PTR dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    void handleMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void disconnect(RestoreProgressPanel* panel);

    HWND m_window = nullptr;
    std::shared_ptr<EnvironmentModel> m_environment;
    std::list<RestoreProgressPanel*> m_panels;
};

}  // namespace Ulvo
