#pragma once
// A stand-in for a run-time bound entry point: while it lives, every call through the entry point is
// counted and passed on to a target of the test's choice (the replacement, to send the caller down its
// fallback path, or the system's function). The entry point gets its function back when the stand-in
// goes. One stand-in per entry point at a time, installed while no other thread may be binding it.

#include <atomic>
#include <type_traits>

#include "quarnel/runtime_linking.h"

namespace QuarnelTest {

template <auto& link, typename Signature = typename std::remove_cvref_t<decltype(link)>::Function>
class EntryPointStandIn;

template <auto& link, typename Result, typename... Arguments>
class EntryPointStandIn<link, Result(Arguments...)> {
public:
    typedef Result Function(Arguments...);

    explicit EntryPointStandIn(Function* target) : m_saved(link) {
        s_target.store(target);
        s_calls.store(0);
        link = &call;
    }
    EntryPointStandIn(const EntryPointStandIn&) = delete;
    EntryPointStandIn& operator=(const EntryPointStandIn&) = delete;
    ~EntryPointStandIn() { link = m_saved; }

    int calls() const { return s_calls.load(); }

private:
    static Result call(Arguments... arguments) {
        ++s_calls;
        return s_target.load()(arguments...);
    }

    static inline std::atomic<Function*> s_target{nullptr};
    static inline std::atomic<int> s_calls{0};
    std::remove_cvref_t<decltype(link)> m_saved;
};

}  // namespace QuarnelTest
