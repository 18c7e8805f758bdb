#include "src/run.hpp"

#include "framework/log/log.hpp"

namespace ombrix {

int run(int, char**)
{
    log::info("ombrix_lib", "starting");
    return 0;
}

}
