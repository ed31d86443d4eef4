/*
 * Hands the process arguments to `velmora::main` and returns its status.
 */
#include "dovek-cli/entry.h"

int main(int argc, char** argv) { return velmora::main(argc, argv); }
