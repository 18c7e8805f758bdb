#pragma once
// Variables this process sets for itself and for what runs inside it (a library's helper
// processes, as the web engine's), never for the programs it starts: each child, and the new
// image of a restart, gets the environment as the program started with it.

#include <string>
#include <vector>

namespace ombrix::platform {

// Sets name to value unless the environment already names it (a value given from outside is
// kept, and children keep seeing it). Only before the first thread: the environment is not safe
// to change once one runs.
void set_for_this_process(std::string const& name, std::string const& value);

// "NAME=value" entries of the environment now, less what set_for_this_process added.
std::vector<std::string> child_environment();

}
