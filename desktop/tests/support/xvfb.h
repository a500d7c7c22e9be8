// The X server wrapper the GUI tests run their probes under
// (tools/testing/with-xvfb): a private Xvfb on a display the server picks
// itself, so tests started at the same moment never race for one display.
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace test_support {

inline std::string with_xvfb() {
    const char *source = std::getenv("QUILLORY_SOURCE_DIR");
    if (source == nullptr || *source == '\0') throw std::runtime_error("QUILLORY_SOURCE_DIR is not set");
    return std::string(source) + "/tools/testing/with-xvfb";
}

}  // namespace test_support
