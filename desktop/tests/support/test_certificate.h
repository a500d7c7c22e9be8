// A self-signed TLS certificate for 127.0.0.1 and "localhost", made at test
// time (never committed). It is its own authority: a client that trusts only
// this file (curl's CAINFO) accepts the fake HTTPS server and nothing else.
#pragma once

#include <filesystem>

namespace test_support {

struct TestCertificate {
    std::filesystem::path certificate;  // PEM
    std::filesystem::path private_key;  // PEM, unencrypted
};

// Made once per test process under $QUILLORY_TEST_TMP and shared.
const TestCertificate &test_certificate();

}  // namespace test_support
