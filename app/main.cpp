// The program's entry: everything happens in RunProgram.
#include "app/startup.h"

int main(int argc, char** argv) { return RunProgram(argc, argv); }
