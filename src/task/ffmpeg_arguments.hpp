#pragma once
// FFmpeg's arguments as FFmpeg reads them: which options take a value, which words are the
// inputs, and which it may write.

#include <string>
#include <string_view>
#include <vector>

namespace ombrix::task {

// An option (a word of two or more characters starting with "-") that FFmpeg reads without
// a value: the page's table, the same list. A stream specifier after ":" is not part of
// the option's name.
bool is_valueless_option(std::string_view token);
bool takes_value(std::string_view token);

struct ArgumentRoles {
    // The values of "-i".
    std::vector<std::string> inputs;
    // The words in an output's place: neither an option, nor an option's value, nor "-".
    std::vector<std::string> outputs;
    // Every value of another option: some are files FFmpeg writes (-progress, -vstats_file,
    // -passlogfile, ...), and which is which depends on the option.
    std::vector<std::string> option_values;
};

ArgumentRoles argument_roles(std::vector<std::string> const& args);

}
