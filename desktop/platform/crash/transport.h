// How finished envelopes leave the client. The client asks its transport
// factory for one transport when it starts and hands it every envelope; the
// program's only real transport is the privacy filter's, which rebuilds each
// envelope before passing it on. Tests use the in-memory transport.
#pragma once

#include "platform/crash/envelope.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::crash {

struct Options;

class Transport {
public:
    virtual ~Transport() = default;
    virtual void send_envelope(Envelope envelope) = 0;
    // Both answer whether everything queued went out within `timeout`.
    virtual bool flush(std::chrono::milliseconds timeout) = 0;
    virtual bool shutdown(std::chrono::milliseconds timeout) = 0;
};

class TransportFactory {
public:
    virtual ~TransportFactory() = default;
    virtual std::shared_ptr<Transport> create_transport(const Options &options) = 0;
};

// Keeps every envelope it is given, for tests to read.
class InMemoryTransport final : public Transport {
public:
    void send_envelope(Envelope envelope) override;
    bool flush(std::chrono::milliseconds timeout) override;
    bool shutdown(std::chrono::milliseconds timeout) override;

    std::vector<Envelope> envelopes() const;
    // Removes and returns what was sent so far.
    std::vector<Envelope> take();
    std::size_t size() const;
    bool is_shut_down() const;

private:
    mutable std::mutex mutex_;
    std::vector<Envelope> envelopes_;
    bool shut_down_ = false;
};

// A factory handing out one shared in-memory transport.
class InMemoryTransportFactory final : public TransportFactory {
public:
    InMemoryTransportFactory() : transport_(std::make_shared<InMemoryTransport>()) {}
    std::shared_ptr<Transport> create_transport(const Options &) override { return transport_; }
    const std::shared_ptr<InMemoryTransport> &transport() const { return transport_; }

private:
    std::shared_ptr<InMemoryTransport> transport_;
};

}  // namespace platform::crash
