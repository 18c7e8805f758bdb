#pragma once
// The program's own files as start-up knows them, handed to the task runner, which must
// not let a task write over them.

#include "src/task/output_guard.hpp"

namespace ombrix {

// The database with its companions, the log file, our executable and the program's data
// folders (builds, models, archives, the web view's store, ...).
task::OwnFiles program_own_files();

}
