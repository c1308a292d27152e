// moduleserver: loads one module library and serves it (see --help).
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "host/ops/buildinfo.h"
#include "host/app/commandline.h"
#include "host/app/modulehost.h"
#include "host/app/moduleoptiontable.h"
#include "host/server/startuperror.h"

namespace {

// Ends the process without running static destructors: detached watchdog
// workers of the module may still be inside the module library's code (which
// stays loaded), and tearing down the statics under them could crash an
// otherwise clean stop. Everything worth keeping is flushed first.
[[noreturn]] void Exit(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace

int main(int argc, char* argv[]) {
  using namespace ovra::host;
  HostOptions options;
  try {
    options = ParseCommandLine(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "moduleserver: " << e.what() << " (see --help)\n";
    Exit(2);
  }
  if (options.help) {
    std::cout << HelpText() << "\n" << ModuleOptionsHelp(options.modulePath);
    Exit(0);
  }
  if (options.version) {
    std::cout << VersionText("moduleserver");
    Exit(0);
  }

  // Two malloc arenas: with a thread per connection glibc makes up to eight
  // per core, and each keeps memory its threads freed, so after a burst of
  // connections most of the burst's memory stayed with the process (1000
  // connections holding 32 KiB each: 52 MB at the peak, 41 MB kept after
  // they closed; with two arenas 11 MB). MALLOC_ARENA_MAX still decides.
  if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 2);
  // Blocks of 256 KiB and more mapped on their own and unmapped when freed:
  // the strings of large messages, copied as they grow, would otherwise
  // leave their old blocks in the arenas (1000 connections each sending
  // 8 MiB: three times the pending-bytes budget resident at the peak).
  if (!std::getenv("MALLOC_MMAP_THRESHOLD_")) mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  PrepareSignals();
  std::string failure;
  int status = 0;
  long lostLines = 0;
  {
    ModuleHost host(options);
    try {
      host.Start();
      if (!host.WaitForStop()) {
        failure = "serving ended unexpectedly";
        status = 1;
      }
    } catch (const ConfigurationError& e) {
      failure = e.what();
      status = 2;
    } catch (const std::exception& e) {
      failure = e.what();
      status = 1;
    }
    host.Stop();
    lostLines = host.LostLogLines();
  }
  if (!failure.empty()) std::cerr << "moduleserver: " << failure << "\n";
  if (lostLines > 0) {
    std::cerr << "moduleserver: " << lostLines << " log lines could not be written\n";
    if (status == 0) status = 3;
  }
  Exit(status);
}
