/*
 * Passes the command line to trendstrip, whose return value becomes the exit status.
 */
#include "trendstrip.h"

int main(int argc, char** argv) { return trendstrip(argc, argv); }
