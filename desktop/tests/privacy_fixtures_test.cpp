// Golden input-to-output cases of the privacy filter's rebuilding rules, kept
// as small JSON files under fixtures/privacy/ so that a reviewer sees exactly
// what leaves the machine for a given report. Each file names its rule and
// lists cases of {"name", "input", "output"}; an "output" of null means the
// rule drops the input.
#include "observability/privacy/privacy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using observability::privacy::Json;
namespace privacy = observability::privacy;

std::string fixture_path(const std::string &name) {
    return std::string(std::getenv("QUILLORY_SOURCE_DIR")) + "/desktop/tests/fixtures/privacy/" + name;
}

Json rebuild(const std::string &rule, const Json &input) {
    if (rule == "event") return privacy::sanitize_event_value(input);
    if (rule == "breadcrumb") return privacy::sanitize_breadcrumb_value(input);
    if (rule == "span") return privacy::trace(input);
    if (rule == "stacktrace") return privacy::stacktrace(input);
    if (rule == "debug_image") {
        auto image = privacy::sanitize_debug_image(input);
        return image ? *image : Json();
    }
    ADD_FAILURE() << "unknown rule " << rule;
    return Json();
}

class PrivacyGolden : public testing::TestWithParam<std::string> {};

TEST_P(PrivacyGolden, EveryCaseRebuildsToItsGoldenOutput) {
    const std::string path = fixture_path(GetParam());
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    Json document = Json::parse(in);
    const std::string rule = document.at("rule");
    // QUILLORY_WRITE_GOLDEN=1 drafts missing outputs; a person reviews them
    // before they are committed.
    const bool write = std::getenv("QUILLORY_WRITE_GOLDEN") != nullptr;
    for (Json &entry : document.at("cases")) {
        const Json output = rebuild(rule, entry.at("input"));
        if (write && !entry.contains("output")) {
            entry["output"] = output;
            continue;
        }
        ASSERT_TRUE(entry.contains("output")) << entry.at("name");
        EXPECT_EQ(output, entry.at("output")) << entry.at("name") << "\n got: " << output.dump();
    }
    if (write) std::ofstream(path) << document.dump(2) << "\n";
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PrivacyGolden,
                         testing::Values("events.json", "breadcrumbs.json", "spans.json", "frames.json",
                                         "debug_images.json"),
                         [](const testing::TestParamInfo<std::string> &param_info) {
                             std::string name = param_info.param.substr(0, param_info.param.find('.'));
                             return name;
                         });

}  // namespace
