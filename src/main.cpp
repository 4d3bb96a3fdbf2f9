/*
 * Hands the command line to `run_app`; returning normally gives exit status 0.
 */
#include "src/lib/run_app.hpp"

int main(int argc, char** argv) { morvane::run_app(argc, argv); }
