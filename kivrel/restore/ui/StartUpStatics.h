#pragma once
// The process-wide values of the user-interface frame: the application objects held for the program's
// life, and the texts start-up loads. UI thread only, except where a member says otherwise.

#include <memory>
#include <string>

namespace Ulvo {

class EnvironmentModel;
class RestoreAgent;
class RestoreProgress;
class RestoreSelection;
class StatePersister;

// Declared in the order their releases were registered: released in the reverse at exit when the
// tear-down did not run (persister first, environment last).
struct ApplicationObjects {
    std::shared_ptr<EnvironmentModel> environment;
    std::shared_ptr<RestoreAgent> agent;
    std::shared_ptr<RestoreProgress> progress;
    std::shared_ptr<RestoreSelection> selection;
    std::shared_ptr<StatePersister> persister;
};

// The main window itself is the selection controller's `mainWindow`, which owns the wizards.
struct StartUpValues {
    ApplicationObjects objects;
    bool wizardOpen = false;
    // Set by an accepted hand-over, taken by the next request to open the wizard.
    std::wstring pendingLaunchPath;
    std::wstring title;
    std::wstring className;
    // Start-up turns the commas into dots.
    std::string version = "2,3,1,631";
};

StartUpValues& startUp();

}  // namespace Ulvo
