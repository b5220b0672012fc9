#pragma once

namespace nivra {

// Runs the whole program with the system's services; gives the process exit status.
int RunProgram(int argc, char** argv);

}  // namespace nivra
