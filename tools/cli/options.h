// The command line of a developer tool, read the same way by every tool in
// tools/: options with a value ("--runs 3"), switches ("--skip-encoder") and
// arguments by position, each with a line of help.
//
// "--help" (or "-h") prints the usage on standard output and the tool ends
// with 0 before it has done anything (no model generated, nothing run). An
// unknown option, a value that is missing or does not read, a missing or an
// extra argument print one line on standard error and the tool ends with 2.
// A value is read whole: "--runs 3x" is refused, not taken as 3.
//
//     tools::cli::Options options("encoder_peer", "The offline encoder beside ONNX Runtime.");
//     options.value("--runs", "N", "timed runs of each session", runs);
//     if (const auto end = options.parse(argc, argv)) return *end;
#pragma once

#include <charconv>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tools::cli {

class Options {
public:
    // `summary`: what the tool does, a paragraph of its usage.
    Options(std::string program, std::string summary);

    // Takes the text of a value or an argument; false refuses it.
    using Reader = std::function<bool(std::string_view text)>;

    // An option with a value. `expects` names what reads, for the usage
    // ("N", "DIR", "1,4").
    Options &value(std::string name, std::string expects, std::string help, Reader read);
    // The same read into `target`; its value now is the default the usage shows.
    Options &value(std::string name, std::string expects, std::string help, int &target);
    // A whole number no smaller than `at_least`.
    Options &value(std::string name, std::string expects, std::string help, int &target, int at_least);
    // Whole numbers in a list ("1,4,8"), each no smaller than `at_least`.
    Options &value(std::string name, std::string expects, std::string help, std::vector<int> &target, int at_least);
    Options &value(std::string name, std::string expects, std::string help, double &target);
    Options &value(std::string name, std::string expects, std::string help, std::string &target);
    Options &value(std::string name, std::string expects, std::string help, std::filesystem::path &target);
    // A switch: present sets `target` to true.
    Options &flag(std::string name, std::string help, bool &target);
    // An argument by position, in the order added; the optional ones after
    // the required ones.
    Options &argument(std::string name, std::string help, Reader read, bool required = false);
    Options &argument(std::string name, std::string help, int &target, bool required = false);
    Options &argument(std::string name, std::string help, std::string &target, bool required = false);
    // Whatever follows the arguments (after "--", options too), as given:
    // a command the tool runs.
    Options &rest(std::string name, std::string help, std::vector<std::string> &target);

    // Reads the command line: none when the tool goes on, else the code it
    // ends with (0 after --help, 2 after a refusal).
    std::optional<int> parse(int argc, char **argv);
    // The same for arguments without the program's name.
    std::optional<int> parse(const std::vector<std::string> &args);

    std::string usage() const;
    // The one line of a refused command line, for what only the tool can
    // tell (two options that go together); answers 2, the code to end with.
    int refuse(const std::string &why) const;

private:
    struct Entry {
        std::string name;
        std::string expects;  // empty for a switch
        std::string help;
        std::string shown_default;
        Reader read;
        bool required = false;
    };
    std::string program_;
    std::string summary_;
    std::vector<Entry> options_;
    std::vector<Entry> arguments_;
    std::optional<Entry> rest_;
    std::vector<std::string> *rest_target_ = nullptr;
};

// Reads a number from the whole of `text` ("3x" and "" do not read); false
// leaves `target` as it was.
template <class Number>
bool read_number(std::string_view text, Number &target) {
    Number value{};
    const char *end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end) return false;
    target = value;
    return true;
}

}  // namespace tools::cli
