#include "kivrel/restore/ui/StartUpStatics.h"


namespace Ulvo {

StartUpValues& startUp() {
    static StartUpValues values;
    return values;
}

HWND mainWindowHandle() { return startUp().mainWindow; }

}  // namespace Ulvo
