// A test process ends the way the program does: once its tests are done,
// before any static object goes, the process runtime stops, the program's
// own threads are joined and analytics is let go. Without it a task a test
// left running (a probe still sleeping on the blocking pool) ran on while
// static destructors tore down what it used, and the process could crash
// after every test had passed.
#include "analytics/analytics.h"
#include "main/run.h"
#include "support/strict_runtime.h"

#include <gtest/gtest.h>

namespace {

class ProcessEnd final : public ::testing::Environment {
public:
    void TearDown() override {
        app_main::stop_background_work();
        analytics::close();
    }
};

// Registered before main; GoogleTest owns and deletes it.
[[maybe_unused]] ::testing::Environment *const PROCESS_END = ::testing::AddGlobalTestEnvironment(new ProcessEnd);

}  // namespace
