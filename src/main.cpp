// Program entry: builds the platform services, runs the application, turns the outcome into
// the exit status.
#include "app/run.hpp"

int main(int argc, char** argv) { return nivra::RunProgram(argc, argv); }
