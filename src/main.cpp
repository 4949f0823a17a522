/*
 * Entry point; hands the arguments to App::run and returns its exit code.
 */
#include "shell/App.h"

int main(int argc, char **argv) { return Talvex::App::run(argc, argv); }
