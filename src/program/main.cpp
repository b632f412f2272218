// Marvolan: reads the georeferencing and size of TIFF, JPEG and PNG images and
// writes them to one fixed report file for another program to pick up.
#include "program/cli.h"
#include "program/platform/platform.h"

int main(int argc, char** argv) {
  platform::exitProcess(runGuarded([&] { return run(platform::startProcess(argc, argv)); }));
}
