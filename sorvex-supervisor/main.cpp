/*
 * Passes the process's arguments to runSupervisor and exits with its result.
 */
#include "SorvexCore/Platform/RunSupervisor.h"

int main(int argc, char** argv) { return sorvex::runSupervisor(argc, argv); }
