// CommandLine: the arguments of one subcommand of the pylo command, checked
// against the options that subcommand declares.
//
// An option is "--name value" or "--name=value" when it takes a value, and
// "--name" alone when it is a flag; an option given twice keeps its last
// value. "--" ends the options: what follows is an operand even when it
// starts with "-". Anything not starting with "-" is an operand. Parse fails
// with a message naming the first argument it could not take: an undeclared
// option, a missing value, a value given to a flag, an operand where the
// subcommand takes none. "-h" and "--help" are always accepted as a flag.
//
// Values are the bytes of the command line (UTF-8 on any sane terminal);
// converting them is the caller's business.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pylo::tools {

struct OptionSpec {
    const char* name;   // without the leading "--"
    const char* value;  // the value's name in the help ("ADDRESS"); null for a flag
    const char* help;
};

class CommandLine {
public:
    // Parses arguments against options; operands are allowed only when
    // operands is true. On failure, error_r says why.
    static std::optional<CommandLine> Parse(const std::vector<std::string>& arguments,
                                            const std::vector<OptionSpec>& options, bool operands,
                                            std::string& error_r);

    bool Has(const std::string& name) const { return values_.count(name) != 0; }
    // The value of an option, or fallback when it was not given.
    std::string Value(const std::string& name, const std::string& fallback = std::string()) const;
    const std::vector<std::string>& Operands() const { return operands_; }
    bool WantsHelp() const { return Has("help"); }

    // The options as help text: one line each, aligned.
    static std::string Describe(const std::vector<OptionSpec>& options);

private:
    std::map<std::string, std::string> values_;
    std::vector<std::string> operands_;
};

}  // namespace pylo::tools
