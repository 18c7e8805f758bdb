/*
 * Holds one process-wide list behind a mutex, empty until the first set replaces it whole.
 */
#include "src/services/own_files.hpp"

#include <mutex>

namespace ombrix::services {

namespace {

std::mutex own_files_mutex;
OwnFiles own_files_list;

}

void set_own_files(OwnFiles files)
{
    std::lock_guard lock(own_files_mutex);
    own_files_list = std::move(files);
}

OwnFiles own_files()
{
    std::lock_guard lock(own_files_mutex);
    // Copied before the lock is released, so a later set cannot change what a caller holds.
    return own_files_list;
}

}
