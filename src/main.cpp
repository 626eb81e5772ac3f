/*
 * Hands the command line to drelva::entry and returns its result as the exit status.
 */
#include "desktop/app.h"

int main(int argc, char** argv) { return drelva::entry(argc, argv); }
