#pragma once

#include <functional>

namespace Ulvo {

// Runs a release on the program's release thread: for an object whose destruction waits for the very thread
// that holds its last reference (an I/O manager's job, a thread's own procedure). Releases run in order;
// the thread is joined when the program exits, so no destruction is still running while it winds up.
void releaseElsewhere(std::function<void()> release);
// Returns once every release handed over so far has run (the program's shutdown, before it lets its
// process-wide objects go).
void waitForReleases();

}  // namespace Ulvo
