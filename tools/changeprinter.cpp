#include "changeprinter.h"

#include <iostream>

#include <nlohmann/json.hpp>

#include "client/registrationjson.h"
#include "client/registrationsource.h"
#include "moduleserver/diagnostics/logescape.h"

namespace ovra::tools {

namespace {

using moduleserverlib::EscapeForLog;

std::string ChangeText(const RegistryChange& change) {
  const std::string revision = " rev=" + std::to_string(change.revision);
  if (change.removed) return "REMOVED " + EscapeForLog(change.name) + revision;
  return "SET " + EscapeForLog(change.name) + " " + EscapeForLog(change.record.host) + ":" +
         std::to_string(change.record.port) + " " + client::ModeName(change.record.mode) + revision;
}

}  // namespace

void ChangePrinter::Change(const RegistryChange& change) {
  Write(std::cout,
        json ? client::ChangeJson(change, client::RemovedFields::kNull) : ChangeText(change));
}

void ChangePrinter::Relisted(int64_t revision) {
  Write(std::cout, json ? nlohmann::ordered_json{{"relisted", true}, {"revision", revision}}.dump()
                        : "RELISTED rev=" + std::to_string(revision));
}

void ChangePrinter::Note(const std::string& text) { Write(std::cerr, "brokerctl: " + text); }

void ChangePrinter::Silence() {
  moduleserverlib::Lock guard(lock);
  silenced = true;
}

void ChangePrinter::Write(std::ostream& out, const std::string& line) {
  moduleserverlib::Lock guard(lock);
  if (silenced) return;
  out << line << '\n' << std::flush;
}

}  // namespace ovra::tools
