// A running crash-reporting client with the in-memory transport and a
// hand-driven monotonic clock, for the observability tests.
#pragma once

#include "observability/clock.h"
#include "platform/runtime/clock.h"
#include "observability/reports.h"
#include "platform/crash/client.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace observability::testing {

namespace crash = platform::crash;

struct Reporting {
    std::shared_ptr<crash::InMemoryTransportFactory> factory = std::make_shared<crash::InMemoryTransportFactory>();
    crash::ClientGuard guard;
    platform::runtime::ManualClock clock;

    Reporting() {
        crash::Options options;
        options.release = "quillory@4.1.21";
        options.environment = "production";
        options.traces_sample_rate = 1.0;
        options.transport_factory = factory;
        options.wall_clock = [this] { return clock.wall_now(); };
        guard = crash::init(std::move(options));
        use_monotonic_clock(&clock);
        detail::reset_throttle();
    }
    ~Reporting() {
        guard = {};
        use_monotonic_clock(nullptr);
    }
    Reporting(const Reporting &) = delete;
    Reporting &operator=(const Reporting &) = delete;

    void advance(std::chrono::seconds by) { clock.advance(by); }

    std::vector<crash::Event> events() const {
        std::vector<crash::Event> out;
        for (const auto &envelope : factory->transport()->envelopes())
            for (const auto &item : envelope.items())
                if (const auto *event = std::get_if<crash::Event>(&item)) out.push_back(*event);
        return out;
    }
    std::vector<crash::Transaction> transactions() const {
        std::vector<crash::Transaction> out;
        for (const auto &envelope : factory->transport()->envelopes())
            for (const auto &item : envelope.items())
                if (const auto *t = std::get_if<crash::Transaction>(&item)) out.push_back(*t);
        return out;
    }
    // The breadcrumbs now waiting in the current scope for the next event.
    std::vector<crash::Breadcrumb> pending_breadcrumbs() const {
        std::vector<crash::Breadcrumb> out;
        crash::configure_scope([&](crash::Scope &scope) { out.assign(scope.breadcrumbs().begin(), scope.breadcrumbs().end()); });
        return out;
    }
};

}  // namespace observability::testing
