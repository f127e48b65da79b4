/*
 * Hands out the single StartUpValues instance, built on its first use.
 */
#include "kivrel/restore/ui/StartUpStatics.h"


namespace Ulvo {

StartUpValues& startUp() {
    static StartUpValues values;
    return values;
}

}  // namespace Ulvo
