/*
 * Program entry: qm::run builds the application and returns its exit code.
 */
#include "lib.h"

int main(int argc, char** argv) { return qm::run(argc, argv); }
