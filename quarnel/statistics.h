#pragma once
// Named run-time statistics: small counters updated from any thread without a lock (atomic operations,
// compare-and-swap for minimum and maximum; an update never allocates), registered once at start-up in
// one process-wide registry. A composite's children are updated one after another, so a reader may see
// them momentarily out of step.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>

namespace Quarnel {

class Statistic {
public:
    explicit Statistic(const char* units = nullptr) : units(units) {}
    Statistic(const Statistic&) = default;
    virtual ~Statistic() = default;

    virtual void reset() = 0;
    virtual std::ostream& serialize(std::ostream& os) const { return os; }
    // Children of a composite: begin() gives the first, next() the one after previous, null after the last.
    virtual const Statistic* begin() const { return nullptr; }
    virtual const Statistic* next(const Statistic*) const { return nullptr; }

    // The unit of the values ("us" for microseconds), or null.
    const char* units;
};

// The common shape of the one-value statistics: an atomic value that starts at, and resets to, Initial.
template <class T, T Initial>
class ValueStatistic : public Statistic {
public:
    explicit ValueStatistic(const char* units = nullptr) : Statistic(units) {}
    ValueStatistic(const ValueStatistic& other) : Statistic(other), value(other.value.load()) {}

    void reset() override { value.store(Initial, std::memory_order_relaxed); }
    std::ostream& serialize(std::ostream& os) const override { return os << value.load(std::memory_order_relaxed); }

    std::atomic<T> value{Initial};
};

template <class T>
class CountStatistic : public ValueStatistic<T, T(0)> {
public:
    using ValueStatistic<T, T(0)>::ValueStatistic;
    void increment() { this->value.fetch_add(1, std::memory_order_relaxed); }
};

template <class T>
class SumStatistic : public ValueStatistic<T, T(0)> {
public:
    using ValueStatistic<T, T(0)>::ValueStatistic;
    void add(T v) { this->value.fetch_add(v, std::memory_order_relaxed); }
};

template <class T>
class MinStatistic : public ValueStatistic<T, T(~T(0))> {
public:
    using ValueStatistic<T, T(~T(0))>::ValueStatistic;
    void update(T v) {
        T current = this->value.load(std::memory_order_relaxed);
        while (v < current && !this->value.compare_exchange_weak(current, v, std::memory_order_relaxed)) {
        }
    }
};

template <class T>
class MaxStatistic : public ValueStatistic<T, T(0)> {
public:
    using ValueStatistic<T, T(0)>::ValueStatistic;
    void update(T v) {
        T current = this->value.load(std::memory_order_relaxed);
        while (v > current && !this->value.compare_exchange_weak(current, v, std::memory_order_relaxed)) {
        }
    }
};

template <class T>
class AverageStatistic : public Statistic {
public:
    explicit AverageStatistic(const char* units = nullptr) : Statistic(units), count(nullptr), sum(units) {}

    void add(T v) {
        count.increment();
        sum.add(v);
    }
    void reset() override {
        count.reset();
        sum.reset();
    }
    // The average in integer division; 0 before the first value.
    std::ostream& serialize(std::ostream& os) const override {
        const T n = count.value.load(std::memory_order_relaxed);
        return os << (n ? T(sum.value.load(std::memory_order_relaxed) / n) : T(0));
    }
    const Statistic* begin() const override { return &count; }
    const Statistic* next(const Statistic* previous) const override {
        return previous == &count ? static_cast<const Statistic*>(&sum) : nullptr;
    }

    CountStatistic<T> count;
    SumStatistic<T> sum;
};

template <class T>
class AverageMinMaxStatistic : public AverageStatistic<T> {
public:
    explicit AverageMinMaxStatistic(const char* units = nullptr) : AverageStatistic<T>(units), min(units), max(units) {}

    void add(T v) {
        AverageStatistic<T>::add(v);
        min.update(v);
        max.update(v);
    }
    void reset() override {
        AverageStatistic<T>::reset();
        min.reset();
        max.reset();
    }
    const Statistic* begin() const override { return &min; }
    const Statistic* next(const Statistic* previous) const override {
        if (previous == &min) return &max;
        if (previous == &max) return &this->count;
        return AverageStatistic<T>::next(previous);
    }

    MinStatistic<T> min;
    MaxStatistic<T> max;
};

// Times a scope in microseconds of TimerManager::now and adds the time to its target once: on finish()
// or, if that was not called, on destruction. A null target records nothing.
class TimeStatistic {
public:
    explicit TimeStatistic(AverageMinMaxStatistic<unsigned int>* target);
    TimeStatistic(const TimeStatistic&) = delete;
    TimeStatistic& operator=(const TimeStatistic&) = delete;
    ~TimeStatistic() { finish(); }

    void finish();

private:
    AverageMinMaxStatistic<unsigned int>* m_target;
    uint64_t m_start;
};

// The process-wide registry, filled during start-up on one thread (it has no lock). Registered
// statistics live until the process ends, so a module may update them even while statics are being
// destroyed.
class Statistics {
public:
    // Stores a copy of statistic under name (each name once) and returns the stored copy.
    template <class T>
    static T* registerStatistic(const std::string& name, const T& statistic, const std::string& description = "") {
        auto stored = std::make_shared<T>(statistic);
        T* result = stored.get();
        add(name, description, std::move(stored));
        return result;
    }

private:
    struct Entry {
        std::string description;
        std::shared_ptr<Statistic> statistic;
    };
    static void add(const std::string& name, const std::string& description, std::shared_ptr<Statistic> statistic);
};

}  // namespace Quarnel
