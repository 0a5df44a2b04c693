/*
 * Program entry point: passes the arguments to wavgrid_run and exits with the status it returns.
 */
#include "wavgrid/driver.h"

int main(int argc, char** argv) { return wavgrid_run(argc, argv); }
