// The program's process entry: gives the program's entry what Windows would (its module, its command line
// through GetCommandLineW, how to show its first window), shows windows with GTK when a display can be
// opened and headless otherwise, and turns the desktop's end-of-session signals into WM_ENDSESSION.
// Linked into the program only: the test programs bring their own main.

#include "platform/gtk/display.h"
#include "platform/program_start.h"
#include "platform/shell32/shell32.h"

int wWinMain(HINSTANCE instance, HINSTANCE previous, LPWSTR commandLine, int showCommand);

int main(int argc, char** argv) {
    Platform::deliverSessionEndSignals();
    Platform::setCommandLine(argc, argv);
    Platform::startDisplay();
    return wWinMain(GetModuleHandleW(nullptr), nullptr, GetCommandLineW(),
                    SW_SHOWDEFAULT);
}
