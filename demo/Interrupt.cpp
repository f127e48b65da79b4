#include "demo/Interrupt.h"

#include <signal.h>
#include <unistd.h>

namespace UlvoDemo {

namespace {

volatile sig_atomic_t g_interrupted = 0;
volatile sig_atomic_t g_windingDown = 0;

void onSignal(int signal) {
    // Nothing polls the flag once the program winds down, and a second signal means the user has waited
    // enough: either ends the process at once. The state database keeps what was committed.
    if (g_interrupted || g_windingDown) _exit(128 + signal);
    g_interrupted = 1;
}

}  // namespace

void installInterruptHandlers() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool interrupted() { return g_interrupted != 0; }

void windingDown() { g_windingDown = 1; }

}  // namespace UlvoDemo
