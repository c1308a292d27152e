#include "changeprinter.h"

#include <iostream>

#include <nlohmann/json.hpp>

#include "client/registrationsource.h"
#include "moduleserver/diagnostics/logescape.h"

namespace ovra::tools {

namespace {

using json = nlohmann::ordered_json;

using moduleserverlib::EscapeForLog;

std::string Dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string ChangeJson(const RegistryChange& change) {
  json object = {{"name", change.name}, {"removed", change.removed}};
  if (change.removed) {
    object["host"] = nullptr;
    object["port"] = nullptr;
    object["mode"] = nullptr;
  } else {
    object["host"] = change.record.host;
    object["port"] = change.record.port;
    object["mode"] = client::ModeName(change.record.mode);
  }
  object["revision"] = change.revision;
  return Dump(object);
}

std::string ChangeText(const RegistryChange& change) {
  const std::string revision = " rev=" + std::to_string(change.revision);
  if (change.removed) return "REMOVED " + EscapeForLog(change.name) + revision;
  return "SET " + EscapeForLog(change.name) + " " + EscapeForLog(change.record.host) + ":" +
         std::to_string(change.record.port) + " " + client::ModeName(change.record.mode) + revision;
}

}  // namespace

void ChangePrinter::Change(const RegistryChange& change) {
  Write(std::cout, json ? ChangeJson(change) : ChangeText(change));
}

void ChangePrinter::Relisted(int64_t revision) {
  Write(std::cout, json ? Dump({{"relisted", true}, {"revision", revision}})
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
