#include "tools/pylo/CommandLine.h"

#include <algorithm>
#include <cstring>

namespace pylo::tools {

namespace {

const OptionSpec* Find(const std::vector<OptionSpec>& options, const std::string& name) {
    for (const OptionSpec& option : options) {
        if (name == option.name) return &option;
    }
    return nullptr;
}

}  // namespace

std::optional<CommandLine> CommandLine::Parse(const std::vector<std::string>& arguments,
                                              const std::vector<OptionSpec>& options,
                                              bool operands, std::string& error_r) {
    CommandLine line;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (optionsEnded || argument.empty() || argument[0] != '-' || argument == "-") {
            if (!operands) {
                error_r = "unexpected argument \"" + argument + "\"";
                return std::nullopt;
            }
            line.operands_.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        if (argument == "-h" || argument == "--help") {
            line.values_["help"] = "";
            continue;
        }
        if (argument.rfind("--", 0) != 0) {
            error_r = "unknown option \"" + argument + "\"";
            return std::nullopt;
        }
        const std::size_t equals = argument.find('=');
        const std::string name = argument.substr(2, equals == std::string::npos ? std::string::npos
                                                                                 : equals - 2);
        const OptionSpec* option = Find(options, name);
        if (option == nullptr) {
            error_r = "unknown option \"--" + name + "\"";
            return std::nullopt;
        }
        if (option->value == nullptr) {
            if (equals != std::string::npos) {
                error_r = "--" + name + " takes no value";
                return std::nullopt;
            }
            line.values_[name] = "";
        } else if (equals != std::string::npos) {
            line.values_[name] = argument.substr(equals + 1);
        } else if (i + 1 < arguments.size()) {
            line.values_[name] = arguments[++i];
        } else {
            error_r = "--" + name + " needs a value (" + option->value + ")";
            return std::nullopt;
        }
    }
    return line;
}

std::string CommandLine::Value(const std::string& name, const std::string& fallback) const {
    const auto found = values_.find(name);
    return found == values_.end() ? fallback : found->second;
}

std::string CommandLine::Describe(const std::vector<OptionSpec>& options) {
    std::vector<std::string> heads;
    std::size_t width = 0;
    for (const OptionSpec& option : options) {
        std::string head = std::string("  --") + option.name;
        if (option.value != nullptr) head += std::string(" ") + option.value;
        width = std::max(width, head.size());
        heads.push_back(head);
    }
    std::string text;
    for (std::size_t i = 0; i < options.size(); ++i) {
        text += heads[i] + std::string(width + 2 - heads[i].size(), ' ') + options[i].help + "\n";
    }
    return text;
}

}  // namespace pylo::tools
