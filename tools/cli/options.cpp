/*
 * Options and positional arguments are kept as entries that pair a name with a reader, a callback
 * that turns text into a value and stores it through a reference to the caller's variable. parse
 * walks the words once from left to right, gives each value to the matching reader and stops at
 * the first refusal. Targets are written during the walk, so those read before a refusal or --help
 * keep their new values. usage builds its text from the same entries. Since the readers hold
 * references, the variables must outlive the parse call.
 */
#include "cli/options.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace tools::cli {
namespace {

std::string shown(int value) { return std::to_string(value); }
// %g drops trailing zeros, so 0.5 shows as 0.5 where std::to_string gives 0.500000. It keeps six
// significant digits, and even -1.79769e+308 fits the buffer easily.
std::string shown(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}
std::string shown(const std::string &value) { return value; }
std::string shown(const std::filesystem::path &value) { return value.string(); }

}  // namespace

Options::Options(std::string program, std::string summary)
    : program_(std::move(program)), summary_(std::move(summary)) {}

// The typed overloads call this one and then fill shown_default through options_.back(), which is
// the entry just pushed. `expects` must not be empty here: parse takes such an entry for a switch
// and would leave the value unread.
Options &Options::value(std::string name, std::string expects, std::string help, Reader read) {
    options_.push_back({std::move(name), std::move(expects), std::move(help), {}, std::move(read)});
    return *this;
}

Options &Options::value(std::string name, std::string expects, std::string help, int &target) {
    value(std::move(name), std::move(expects), std::move(help),
          [&target](std::string_view text) { return read_number(text, target); });
    // Taken at set-up, before parse can change the target, so "--runs 5 --help" still shows the
    // original default.
    options_.back().shown_default = shown(target);
    return *this;
}

Options &Options::value(std::string name, std::string expects, std::string help, int &target, int at_least) {
    value(std::move(name), std::move(expects), std::move(help), [&target, at_least](std::string_view text) {
        // Reading into a local first leaves the target alone when the number reads but is too
        // small. With at_least 1, "0" is refused and "1" is taken.
        int read = 0;
        if (!read_number(text, read) || read < at_least) return false;
        target = read;
        return true;
    });
    options_.back().shown_default = shown(target);
    return *this;
}

Options &Options::value(std::string name, std::string expects, std::string help, std::vector<int> &target,
                        int at_least) {
    value(std::move(name), std::move(expects), std::move(help), [&target, at_least](std::string_view text) {
        std::vector<int> read;
        // For "1,4" the first pass finds the comma at 1 and reads "1"; the second starts at 2,
        // finds none and reads "4". The length passed to substr is then far too large, and substr
        // cuts it at the end. Empty parts do not read, so "1,,4", "1," and "" are refused.
        for (size_t start = 0;;) {
            const size_t comma = text.find(',', start);
            int number = 0;
            if (!read_number(text.substr(start, comma - start), number) || number < at_least) return false;
            read.push_back(number);
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
        // Replaces the whole list, defaults included, and only after each number has passed.
        target = std::move(read);
        return true;
    });
    std::string listed;
    for (const int number : target) listed += (listed.empty() ? "" : ",") + shown(number);
    options_.back().shown_default = listed;
    return *this;
}

Options &Options::value(std::string name, std::string expects, std::string help, double &target) {
    value(std::move(name), std::move(expects), std::move(help),
          [&target](std::string_view text) { return read_number(text, target); });
    options_.back().shown_default = shown(target);
    return *this;
}

Options &Options::value(std::string name, std::string expects, std::string help, std::string &target) {
    value(std::move(name), std::move(expects), std::move(help), [&target](std::string_view text) {
        target = text;
        return true;
    });
    options_.back().shown_default = shown(target);
    return *this;
}

Options &Options::value(std::string name, std::string expects, std::string help, std::filesystem::path &target) {
    value(std::move(name), std::move(expects), std::move(help), [&target](std::string_view text) {
        target = text;
        // An empty path is refused, while the string overload above accepts empty text.
        return !text.empty();
    });
    options_.back().shown_default = shown(target);
    return *this;
}

Options &Options::flag(std::string name, std::string help, bool &target) {
    // The empty `expects` marks a switch: parse then consumes no further word and ignores the
    // reader's result.
    options_.push_back({std::move(name), {}, std::move(help), {}, [&target](std::string_view) {
                            target = true;
                            return true;
                        }});
    return *this;
}

Options &Options::argument(std::string name, std::string help, Reader read, bool required) {
    arguments_.push_back({std::move(name), {}, std::move(help), {}, std::move(read), required});
    return *this;
}

Options &Options::argument(std::string name, std::string help, int &target, bool required) {
    argument(std::move(name), std::move(help), [&target](std::string_view text) { return read_number(text, target); },
             required);
    // A required argument is always given, so a default would mean nothing in the usage.
    if (!required) arguments_.back().shown_default = shown(target);
    return *this;
}

Options &Options::argument(std::string name, std::string help, std::string &target, bool required) {
    argument(std::move(name), std::move(help), [&target](std::string_view text) {
        target = text;
        return true;
    }, required);
    if (!required) arguments_.back().shown_default = shown(target);
    return *this;
}

Options &Options::rest(std::string name, std::string help, std::vector<std::string> &target) {
    // This entry has no reader and serves usage only; parse copies the words through rest_target_.
    // Both are set together because usage tests one and parse the other.
    rest_ = Entry{std::move(name), {}, std::move(help), {}, {}};
    rest_target_ = &target;
    return *this;
}

int Options::refuse(const std::string &why) const {
    std::fprintf(stderr, "%s: %s (see %s --help)\n", program_.c_str(), why.c_str(), program_.c_str());
    return 2;
}

std::optional<int> Options::parse(int argc, char **argv) {
    // Skips the program's name. With argc 0 the minimum keeps the start at argv, so the range is
    // empty and does not run backwards.
    return parse(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
}

std::optional<int> Options::parse(const std::vector<std::string> &args) {
    size_t positional = 0;
    bool options_end = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (!options_end && (arg == "--help" || arg == "-h")) {
            std::fputs(usage().c_str(), stdout);
            return 0;
        }
        if (!options_end && arg == "--") {
            options_end = true;
            continue;
        }
        // A lone "-" counts as an argument by position. "-5" is looked up as an option, so as an
        // argument it has to follow "--".
        if (!options_end && arg.size() > 1 && arg.front() == '-') {
            const auto found = std::find_if(options_.begin(), options_.end(),
                                            [&arg](const Entry &entry) { return entry.name == arg; });
            if (found == options_.end()) return refuse("unknown option " + arg);
            if (found->expects.empty()) {
                found->read(arg);
                continue;
            }
            if (i + 1 == args.size()) return refuse(arg + " needs a value (" + found->expects + ")");
            // The next word is taken whatever it looks like, so "--help", "--" or "-5" right after
            // such an option is its value.
            const std::string &text = args[++i];
            if (!found->read(text)) return refuse("bad value '" + text + "' for " + arg + " " + found->expects);
            continue;
        }
        if (positional < arguments_.size()) {
            const Entry &entry = arguments_[positional++];
            if (!entry.read(arg)) return refuse("bad value '" + arg + "' for " + entry.name);
            continue;
        }
        // Reached only when the positional arguments are filled, so none can be missing at this
        // early return. A "--" before the rest is dropped, a later one is kept.
        if (rest_target_) {
            // The rest starts here: what follows belongs to the command.
            rest_target_->assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            return std::nullopt;
        }
        return refuse("unexpected argument '" + arg + "'");
    }
    // Looking at the first unfilled argument is enough only while required ones are added before
    // optional ones; a required one behind an optional one would go unnoticed.
    if (positional < arguments_.size() && arguments_[positional].required)
        return refuse("missing " + arguments_[positional].name);
    return std::nullopt;
}

std::string Options::usage() const {
    // An option such as " [--runs N]" adds 11 characters. Seven of them make 77 and are listed; an
    // eighth makes 88, and the short form replaces them.
    std::string listed;
    for (const Entry &entry : options_)
        listed += " [" + entry.name + (entry.expects.empty() ? "" : " " + entry.expects) + "]";
    // A tool of many options names them below only.
    if (listed.size() > 80) listed = " [options]";
    std::string line = "usage: " + program_ + listed;
    for (const Entry &entry : arguments_) line += entry.required ? " " + entry.name : " [" + entry.name + "]";
    if (rest_) line += " [" + rest_->name + "...]";
    std::string text = line + "\n\n" + summary_ + "\n";

    std::vector<std::pair<std::string, const Entry *>> rows;
    for (const Entry &entry : arguments_) rows.emplace_back(entry.name, &entry);
    if (rest_) rows.emplace_back(rest_->name, &*rest_);
    for (const Entry &entry : options_)
        rows.emplace_back(entry.name + (entry.expects.empty() ? "" : " " + entry.expects), &entry);
    // Starting from "--help", which has no entry, keeps the width at 6 or more, so the subtraction
    // for its own row cannot wrap. With "--runs N" as the longest label the width is 8, and
    // "--help" gets 4 spaces.
    size_t width = std::string("--help").size();
    for (const auto &[label, entry] : rows) width = std::max(width, label.size());
    text += "\n";
    for (const auto &[label, entry] : rows) {
        text += "  " + label + std::string(width - label.size() + 2, ' ') + entry->help;
        if (!entry->shown_default.empty()) text += " (default: " + entry->shown_default + ")";
        text += "\n";
    }
    text += "  --help" + std::string(width - 6 + 2, ' ') + "this text\n";
    return text;
}

}  // namespace tools::cli
