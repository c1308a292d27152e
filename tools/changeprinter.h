// ChangePrinter: writes what brokerctl watch sees. Changes go to standard
// output, as text for people ("SET NAME HOST:PORT MODE rev=N", "REMOVED NAME
// rev=N", peer text escaped) or as one JSON object per line; notes on
// failures and retries go to standard error. Each line is written whole and
// flushed at once, so that a pipe sees it as it happens. Thread safe: after
// Silence (called when the program is interrupted) no line is begun, and a
// line being written has been finished.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "moduleserver_types.h"
#include "moduleserver/sync/mutex.h"

namespace ovra::tools {

class ChangePrinter {
 public:
  explicit ChangePrinter(bool json) : json(json) {}

  void Change(const RegistryChange& change);
  // The names were listed again at `revision`: the changes printed next, at
  // that revision, bring the printed view up to date.
  void Relisted(int64_t revision);
  // "brokerctl: " and `text` on standard error.
  void Note(const std::string& text);
  void Silence();

 private:
  void Write(std::ostream& out, const std::string& line);

  const bool json;
  moduleserverlib::Mutex lock;
  bool silenced GUARDED_BY(lock) = false;
};

}  // namespace ovra::tools
