// The headless demo driver: builds the program's objects in the program's start-up order and does what
// the restore wizard would, then follows the restore the way the progress window would, on the terminal.
// Exit code 0 only when the restore completed without a failed file; 1 when it did not or could not run,
// 2 for a bad command line, 130 after Ctrl-C (the restore is kept; the next run resumes it).

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "demo/Answer.h"
#include "demo/DemoOptions.h"
#include "demo/DemoWizard.h"
#include "demo/Interrupt.h"
#include "demo/ProgressReport.h"
#include "demo/StartUp.h"
#include "kivrel/restore/controllers/RestoreAgent.h"
#include "kivrel/restore/controllers/StatePersister.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/lib/SocketClient.h"
#include "kivrel/restore/models/EnvironmentModel.h"
#include "quarnel/config.h"
#include "quarnel/openssl_locking.h"
#include "quarnel/string.h"

namespace UlvoDemo {

namespace {

// A restore that stays halted this long waits for a user the demo does not have.
constexpr std::chrono::seconds kHaltLimit{20};

void say(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

// The unfinished restore the persister loaded from an earlier run, made ready to go on.
Ulvo::RestoreModel::ptr storedRestore(const Ulvo::EnvironmentModel& environment) {
    for (const Ulvo::RestoreModel::ptr& restore : environment.getRestoreModels()) {
        if (restore->isEnded()) continue;
        // What the progress window's resume button does for one that had stopped.
        restore->resume();
        return restore;
    }
    return nullptr;
}

Ulvo::RestoreModel::ptr newRestore(DemoWizard& wizard, const DemoOptions& options) {
    wizard.signIn(options.user, options.password);
    wizard.chooseAccount();
    wizard.chooseRestore(options.restoreId);
    wizard.setDestination(options.destination);
    wizard.waitForExpansion();
    Ulvo::RestoreModel::ptr restore = wizard.confirm();
    say("restoring into " + Quarnel::toUtf8(restore->getDestination()));
    return restore;
}

// Prints a line about every second until the restore ends; the exit code of its end.
int follow(const Ulvo::RestoreModel::ptr& restore) {
    ProgressReport report(*restore);
    auto haltedSince = std::chrono::steady_clock::time_point::max();
    while (!restore->isEnded()) {
        for (int tick = 0; tick < 10 && !restore->isEnded(); ++tick) {
            if (interrupted()) throw Interrupted();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        say(report.line());
        const auto now = std::chrono::steady_clock::now();
        if (!restore->isHalted())
            haltedSince = std::chrono::steady_clock::time_point::max();
        else if (haltedSince == std::chrono::steady_clock::time_point::max())
            haltedSince = now;
        else if (now - haltedSince > kHaltLimit)
            throw DemoFailure("the restore stopped: " + stateName(restore->getState()));
    }
    say(report.summary());
    return restore->getState() == Ulvo::COMPLETED && restore->getFailedCount() == 0 ? 0 : 1;
}

int run(const DemoOptions& options) {
    // The application objects in start-up's order; the agent's thread starts at once.
    Quarnel::installOpenSSLLocking();
    auto environment = std::make_shared<Ulvo::EnvironmentModel>();
    auto persister = std::make_shared<Ulvo::StatePersister>(environment, programPath());
    auto agent = std::make_shared<Ulvo::RestoreAgent>(environment);
    agent->start();

    int code = 1;
    {
        DemoWizard wizard(environment);
        // Set once the restore is in the environment, and so in the state database.
        Ulvo::RestoreModel::ptr restore;
        try {
            restore = storedRestore(*environment);
            if (restore)
                say("resuming restore " + std::to_string(restore->getRestoreId()) + " into " +
                    Quarnel::toUtf8(restore->getDestination()));
            else
                restore = newRestore(wizard, options);
            code = follow(restore);
        } catch (const Interrupted&) {
            say(restore ? "interrupted: the restore is kept; run the demo again to resume it"
                        : "interrupted before the restore started");
            code = 130;
        } catch (const DemoFailure& failure) {
            std::fprintf(stderr, "demo: %s\n", failure.what());
            code = 1;
        }
    }

    // Tear-down in the program's order.
    windingDown();
    environment->quit();
    agent->stop();
    agent->join();
    persister.reset();
    agent.reset();
    environment.reset();
    SocketClient::destroyInstance();
    Quarnel::removeOpenSSLLocking();
    return code;
}

}  // namespace

}  // namespace UlvoDemo

int main(int argc, char** argv) {
    using namespace UlvoDemo;
    std::optional<DemoOptions> options = parseOptions(argc, argv);
    if (!options) return 2;
    installInterruptHandlers();

    const std::wstring language = Quarnel::toUtf16(options->language);
    if (options->moduleFolder.empty())
        ResourcesHelper::createInstance(language);
    else
        ResourcesHelper::createInstance(language, Quarnel::toUtf16(options->moduleFolder));
    if (!ResourcesHelper::getModule()) {
        std::fprintf(stderr, "demo: no language module %s/Kivrel.dll.mui\n", options->language.c_str());
        return 1;
    }
    const std::string log = setUpLogging();
    Quarnel::Config::applyEnvironment();
    if (!log.empty()) say("log: " + log);

    int code = 1;
    if (!writeServiceHosts(options->accountService, options->storageService))
        std::fprintf(stderr, "demo: the service addresses could not be written to the settings\n");
    else
        code = options->settingsOnly ? 0 : run(*options);
    ResourcesHelper::destroyInstance();
    return code;
}
