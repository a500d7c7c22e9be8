// The ingress cohort coordinator: who leaves together and with which size,
// and how its two environment variables are read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "asr/recognizer/ingress_coordinator.h"

namespace {

using tessaro::asr::BatchingConfig;
using tessaro::asr::IngressBatchCoordinator;

BatchingConfig cohorts(bool enabled, int max_batch, int window_us) {
    BatchingConfig b;
    b.enabled = enabled;
    b.max_batch = max_batch;
    b.cohort_window_us = window_us;
    return b;
}

// Sets or clears an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() { unsetenv(name_); }

private:
    const char* name_;
};

TEST(IngressBatchCoordinator, WholeIntegersAndTheVariablesTheyDrive) {
    struct Parse {
        const char* text;
        std::optional<int32_t> value;
    };
    const Parse parses[] = {{"0", 0},          {"12", 12},         {"-3", -3},           {"", std::nullopt},
                            {"-", std::nullopt}, {"+1", std::nullopt}, {" 1", std::nullopt}, {"12x", std::nullopt},
                            {"abc", std::nullopt}, {"2147483647", 2147483647}, {"2147483648", std::nullopt},
                            {"-2147483648", INT32_MIN}, {"99999999999", std::nullopt}};
    for (const Parse& p : parses) EXPECT_EQ(IngressBatchCoordinator::parse_whole_int(p.text), p.value) << p.text;

    struct Env {
        const char* cohort;
        const char* window;
        bool configured;
        bool enabled;
        int32_t window_us;
    };
    const Env envs[] = {
        {nullptr, nullptr, true, true, 20000}, {"0", nullptr, true, false, 20000},
        {"abc", nullptr, true, true, 20000},   {"", nullptr, true, true, 20000},
        {"12x", nullptr, true, true, 20000},   {"-3", nullptr, true, true, 20000},
        {"1", nullptr, false, false, 20000},   {nullptr, "-5", true, true, 0},
        {nullptr, "2147483648", true, true, 20000}, {nullptr, "-2147483648", true, true, 0},
        {nullptr, "750", true, true, 750},
    };
    for (const Env& e : envs) {
        ScopedEnv cohort("TESSARO_INGRESS_COHORT", e.cohort);
        ScopedEnv window("TESSARO_INGRESS_COHORT_US", e.window);
        const IngressBatchCoordinator c(cohorts(e.configured, 8, 20000));
        EXPECT_EQ(c.enabled(), e.enabled) << (e.cohort ? e.cohort : "-") << " " << (e.window ? e.window : "-");
        EXPECT_EQ(c.window_us(), e.window_us) << (e.window ? e.window : "-");
    }
}

TEST(IngressBatchCoordinator, ArrivalsLeaveTogetherWhenTheCohortIsFullOrTheWindowHasPassed) {
    IngressBatchCoordinator off(cohorts(false, 8, 20000));
    EXPECT_EQ(off.arrive(5), 0);

    IngressBatchCoordinator zero_window(cohorts(true, 8, 0));
    EXPECT_EQ(zero_window.arrive(4), 1);

    // Three participants, cohorts of at most two: the first two leave
    // together with 2 (a long window, so only fullness can release them).
    IngressBatchCoordinator pairs(cohorts(true, 2, 60'000'000));
    std::vector<int32_t> got(2);
    std::thread first([&] { got[0] = pairs.arrive(3); });
    got[1] = pairs.arrive(3);
    first.join();
    EXPECT_EQ(got, (std::vector<int32_t>{2, 2}));
    // A lone participant never waits.
    EXPECT_EQ(pairs.arrive(1), 1);

    // The third starts a new cohort and leaves alone once the window passes.
    IngressBatchCoordinator short_window(cohorts(true, 2, 2000));
    EXPECT_EQ(short_window.arrive(3), 1);
}

}  // namespace
