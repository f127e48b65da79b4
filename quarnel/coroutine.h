#pragma once
// A coroutine over a fiber of its own. Calling it resumes its body until the body yields a result, which
// the call returns, or returns, after which calls return a default-constructed result. An exception that
// ends the body is re-thrown to the caller. Destroying a coroutine whose body is suspended unwinds the body
// with CoroutineAbortedException. With an Arg other than DummyVoid, each call hands the body an argument:
// the body receives the first as its parameter and every later one as what yield returns.

#include <functional>
#include <optional>
#include <type_traits>

#include "quarnel/exception.h"
#include "quarnel/fiber.h"

namespace Quarnel {

struct DummyVoid {};

struct CoroutineAbortedException : virtual Exception {};

template <class Result, class Arg = DummyVoid>
class Coroutine {
    static constexpr bool kHasArg = !std::is_same<Arg, DummyVoid>::value;

public:
    typedef std::conditional_t<kHasArg, std::function<void(Coroutine&, Arg)>, std::function<void(Coroutine&)>>
        Body;

    Coroutine() : m_fiber(std::make_shared<Fiber>(nullptr)) {}
    explicit Coroutine(Body body) : m_body(std::move(body)), m_fiber(std::make_shared<Fiber>([this] { run(); })) {}
    Coroutine(const Coroutine&) = delete;
    Coroutine& operator=(const Coroutine&) = delete;
    ~Coroutine() { abort(); }

    // A new body; a suspended body is unwound first.
    void reset(Body body) {
        abort();
        m_body = std::move(body);
        m_fiber->reset([this] { run(); });
    }

    template <bool H = kHasArg, std::enable_if_t<!H, int> = 0>
    Result call() {
        return resume();
    }
    template <bool H = kHasArg, std::enable_if_t<H, int> = 0>
    Result call(const Arg& arg) {
        m_arg = arg;
        return resume();
    }
    template <class... A>
    Result operator()(const A&... arg) {
        return call(arg...);
    }

    // Inside the body: hands result to the caller and suspends until the next call.
    template <bool H = kHasArg, std::enable_if_t<!H, int> = 0>
    void yield(const Result& result) {
        m_result = result;
        Fiber::yield();
    }
    template <bool H = kHasArg, std::enable_if_t<H, int> = 0>
    Arg yield(const Result& result) {
        m_result = result;
        Fiber::yield();
        return *m_arg;
    }

    // TERM once the body returned, EXCEPT once it ended with an exception.
    Fiber::State state() const { return m_fiber->state(); }

private:
    void run() {
        if constexpr (kHasArg)
            m_body(*this, *m_arg);
        else
            m_body(*this);
    }

    Result resume() {
        if (m_fiber->state() == Fiber::TERM)
            return Result();
        m_result.reset();
        m_fiber->resume();
        if (m_fiber->state() == Fiber::TERM || !m_result)
            return Result();
        return std::move(*m_result);
    }

    void abort() {
        if (m_fiber->state() != Fiber::HOLD)
            return;
        try {
            m_fiber->inject(std::make_exception_ptr(CoroutineAbortedException()));
        } catch (CoroutineAbortedException&) {
        }
    }

    Body m_body;
    std::optional<Result> m_result;
    std::optional<Arg> m_arg;
    Fiber::ptr m_fiber;
};

}  // namespace Quarnel
