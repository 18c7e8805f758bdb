#pragma once

namespace ombrix {

// Becomes the running instance and returns only when the process is to end without a window.
int run(int argc, char** argv);

}
