// A build's executable for the window tests: a program of this machine, as an installed
// build must be, that answers as FFmpeg of the version written in "version" beside it.

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

int main()
{
    char self[4096] = {};
    auto const length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, length > 0 ? static_cast<std::size_t>(length) : 0);
    std::string version = "0";
    std::ifstream(path.substr(0, path.rfind('/') + 1) + "version") >> version;
    std::printf("ffmpeg version %s-stand-in Copyright (c) 2026 the stand-in\n", version.c_str());
    return 0;
}
