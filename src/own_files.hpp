#pragma once
// The program's own files as start-up knows them, handed to the task runner, which must
// not let a task write over them.

#include "src/task/output_guard.hpp"

namespace ombrix {

// The database with its journals, the log file, our executable and the web view's store.
task::OwnFiles program_own_files();

}
