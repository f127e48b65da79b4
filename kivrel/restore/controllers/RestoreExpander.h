#pragma once
// What a restore model asks of the expander that turns its definition into files: start it on its own
// thread, tell it to stop, and wait for it. join() is never called from the expander's own thread.

namespace Ulvo {

class RestoreExpander {
public:
    virtual ~RestoreExpander() = default;

    virtual void start() = 0;
    virtual void cancel() = 0;
    virtual void join() = 0;
};

}  // namespace Ulvo
