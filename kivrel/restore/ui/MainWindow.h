#pragma once
// The program's frame on the user-interface thread: the main window and its messages, the application
// objects it builds and holds, the message loop with the modeless wizard, and the ordered tear-down.

#include <string>

#include "platform/user32/menu.h"
#include "platform/user32/types.h"

namespace Ulvo {

ATOM registerMainWindowClass(HINSTANCE module);
// Shows the window, builds the application objects and, when asked, opens the wizard for the launch file
// (empty: none). Null when the window cannot be made.
HWND createMainWindow(HINSTANCE module, int showCommand, const std::wstring& programPath, bool openWizardAtStart,
                      const std::wstring& launchPath, bool elevated);
void createApplicationObjects(HWND window, const std::wstring& programPath, bool elevated);
void createProgressController();
// A fresh selection controller for the next wizard; the old one's wizard is closed.
void replaceSelectionController();
// Whether a wizard showing may be replaced by a new one (its page agrees); closes it when so.
bool canReplaceWizard();
// Opens the wizard for a launch file (empty: none), or brings the one showing to the front.
void openWizard(HWND window, const std::wstring& launchPath);
// Until WM_QUIT; returns its code.
int runMessageLoop(HACCEL accelerators);
// Once, while the objects exist: the environment quits, the agent stops, the objects go in order, the
// restores' account-service work ends, then the TLS context and OpenSSL's callbacks.
void tearDown();
LRESULT mainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace Ulvo
