// How many threads a host's compositing may usefully run on: the processors this process may run
// on (its affinity mask, as taskset and cpusets set it), not every processor the machine has.
#ifndef PALLEMO_HOSTKIT_CPUS_H
#define PALLEMO_HOSTKIT_CPUS_H

namespace pallemo_hostkit {

// At least 1. Where the system gives no affinity mask, the processors the machine has.
unsigned usable_cpus();

}  // namespace pallemo_hostkit

#endif  // PALLEMO_HOSTKIT_CPUS_H
