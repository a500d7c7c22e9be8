// Tests that need a session bus of their own (a Secret Service, a portal)
// run this test program again inside dbus-run-session; the inner tests skip
// unless the marker variable is set.
#pragma once

#include <string>
#include <vector>

namespace test_support {

// Runs a program from the search path and answers its exit code (128 when
// it did not exit); its standard output is dropped unless `show_output`.
int run_program(const std::vector<std::string> &argv, bool show_output = false);

// Runs the tests of this program that match `filter` on a private session
// bus that starts no service on demand (a service is on it only while a test
// runs one), with `marker` set to "1" for the inner run. Its output is
// shown; answers its exit code (128 when it did not exit).
int run_self_on_private_bus(const char *marker, const std::string &filter);
// The same for a program that is not a test program, given its arguments.
int run_self_on_private_bus(const char *marker, const std::vector<std::string> &arguments);

// The configuration file of such a bus, for dbus-run-session's
// --config-file: nobody is started on demand, so no desktop keyring daemon
// comes up and waits on an unlock prompt nobody answers.
std::string private_bus_config();

}  // namespace test_support
