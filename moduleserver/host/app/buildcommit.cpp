// Linked into the programs only (moduleserver, brokerctl), not into the host
// library: the commit they are built from, which GetBuildInfo reads. So a new
// commit relinks the two programs, not every test that links the library.
#include "buildcommit.h"

extern "C" const char* BrokerCommitText() { return BROKER_COMMIT; }
