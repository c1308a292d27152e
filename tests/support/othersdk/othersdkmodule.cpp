// A module library built against another SDK version than the host's: the
// host must refuse it before it asks it for a module.
extern "C" __attribute__((visibility("default"))) const char ModuleServerSdkVersion[] = "0.0-other";

extern "C" __attribute__((visibility("default"))) void* GetModule() { return nullptr; }
