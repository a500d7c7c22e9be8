// Runs one small Linear session twice and prints its schedule report, so the
// diagnostics test can start it under chosen environment variables: the
// switches are read once per process.
//
// usage: runtime_diagnostics_probe MODEL.gguf [--unset-after-first-run]
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "models/gguf_builder.h"
#include "runtime/ggml/modules.h"

using namespace ggml_runtime;

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    const std::string path = argv[1];
    tessaro::testmodels::GgufBuilder builder(3);
    builder.add_random("proj.weight", GGML_TYPE_F32, {4, 3});
    builder.add_random("proj.bias", GGML_TYPE_F32, {3});
    builder.write(path);

    BackendManager manager(BackendManager::Options{false, 0});
    GGUFLoader loader(path);
    Linear linear("proj", 4, 3, true);
    Session session(&manager, &linear, &loader);
    session.init_model();
    session.dump_schedule(std::cout, "before");

    std::vector<float> x(8, 1.0f), y(6);
    Session::Input in;
    in.name = "x";
    in.data = x.data();
    in.shape = {4, 2};
    std::vector<Session::Output> outputs(1);
    outputs[0].index = 0;
    outputs[0].data = y.data();
    outputs[0].capacity = y.size() * sizeof(float);
    session.run({in}, outputs);
    if (argc > 2 && std::string(argv[2]) == "--unset-after-first-run") {
        unsetenv("TESSARO_TIMING");
        unsetenv("TESSARO_LOG_PLACEMENT");
        unsetenv("TESSARO_SCHEDULE_CAPTURE");
        unsetenv("TESSARO_MEMSTATS");
    }
    session.run({in}, outputs);
    session.dump_schedule(std::cout, "proj");
    return 0;
}
