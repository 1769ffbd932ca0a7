#pragma once

// The program "sorvex-supervisor": the supervisor of one contained run (ContainedRun.h), started
// by the run's owner with the arguments and descriptors of RunSupervisorProtocol.h.
namespace sorvex {

int runSupervisor(int argc, char** argv);

}  // namespace sorvex
