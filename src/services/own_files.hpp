#pragma once
// The program's own files, the one list every check and every sandbox of a child takes:
// start-up hands it down once (tests give their own).

#include <filesystem>
#include <vector>

namespace ombrix::services {

struct OwnFiles {
    // The database and its companions, the log, the executable: files, which need not
    // exist yet.
    std::vector<std::filesystem::path> files;
    // Whole folders: the data folders (builds, models, archives, the web view's store).
    std::vector<std::filesystem::path> folders;
    // Folders a child must not even see: the instance's lock and socket, which a read-only
    // bind would not keep a connect or a rename from.
    std::vector<std::filesystem::path> hidden;
    // The running instance's endpoints, which no task may reach: its loopback ports and its
    // socket.
    std::vector<int> ports;
    std::vector<std::filesystem::path> sockets;
};

void set_own_files(OwnFiles files);
OwnFiles own_files();

}
