#pragma once
// The program's own files as start-up knows them, handed to the task runner, which must
// not let a task write over them.

#include "src/services/own_files.hpp"

namespace ombrix {

// The database with its companions, the log file, our executable, the program's data
// folders (builds, models, archives, the web view's store, ...) and the instance's folder.
services::OwnFiles program_own_files();

}
