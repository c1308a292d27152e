// Compiled into every module library: the SDK version it is built against,
// which the host checks when it loads the library (see sdkversion.h).
#include "moduleserver/sdkversion.h"

extern "C" __attribute__((visibility("default"))) const char ModuleServerSdkVersion[] =
    MODULESERVER_SDK_VERSION;
