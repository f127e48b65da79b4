#pragma once
// The private key as a key dialog or the wizard's private-key page takes it: typed into the multi-line
// edit 1065, or read from a key file whose path the import button puts into the disabled edit 1063.
// Typing a key drops an imported file. UI thread only.

#include <memory>

#include "platform/user32/types.h"

namespace Ulvo {

class RestoreModel;

// The key comes from the key file named in 1063 (set by an import, cleared by typing in 1065).
extern bool keyFileImported;

// Gives the key of the dialog to the restore's user (with replace, an imported file's keys replace the
// user's keys). 0, or the error string: 164 no usable key file, 165 no key typed or no user to take it,
// 166 a file without keys.
unsigned applyKeyFromDialog(HWND dialog, const std::shared_ptr<RestoreModel>& restore, bool replace);
// Lets the user choose a key file, checks that it holds keys and shows its path in 1063.
void importKeyFile(HWND dialog);
// Empties the typed key and overwrites the edit's text in memory, so no copy of it outlives its use.
void clearKeyText(HWND dialog, int id);

}  // namespace Ulvo
