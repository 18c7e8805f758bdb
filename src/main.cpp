/*
 * Hands the command line to ombrix::run and returns its result.
 */
#include "src/run.hpp"

int main(int argc, char** argv)
{
    return ombrix::run(argc, argv);
}
