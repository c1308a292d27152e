/*
 * Joins the framework's option table with the module's, checks given options against a table and
 * renders one as help text. KnownOptions makes the joined table; ModuleOptionsHelp prints it,
 * loading the library and creating a module just to ask for its descriptions. In the check a
 * refused value throws, while an unknown name is handed back for the caller to judge.
 */
#include "host/app/moduleoptiontable.h"

#include <exception>
#include <filesystem>
#include <stdexcept>

#include "host/app/helptext.h"
#include "host/app/modulelibrary.h"
#include "host/server/startuperror.h"
#include "moduleserver/diagnostics/logescape.h"

namespace ovra::host {

using moduleserverlib::OptionDescription;
using moduleserverlib::OptionTable;

namespace {

std::string Rows(const OptionTable& table) {
  std::string text;
  for (const OptionDescription& option : table) {
    text += HelpEntry(option.name, option.meaning + "; " + option.range + " (default: " +
                                       option.defaultValue + ")");
  }
  return text;
}

}  // namespace

OptionTable KnownOptions(const moduleserverlib::ModuleBase& module) {
  OptionTable known = moduleserverlib::FrameworkOptions();
  for (OptionDescription& option : module.GetOptionDescriptions()) {
    known.push_back(std::move(option));
  }
  return known;
}

std::vector<std::string> CheckModuleOptions(const std::map<std::string, std::string>& given,
                                            const OptionTable& known) {
  std::vector<std::string> unknown;
  for (const auto& [name, value] : given) {
    const OptionDescription* found = nullptr;
    for (const OptionDescription& option : known) {
      // There is no break, so the last entry of a name wins: in a table from KnownOptions, a
      // module's option takes precedence over a framework option of the same name.
      if (option.name == name) found = &option;
    }
    if (!found) {
      unknown.push_back(name);
    } else if (found->check) {
      // An option without a check function takes whatever value is given.
      try {
        found->check(value);
      } catch (const std::exception& e) {
        // The value is the operator's, of any length and bytes: escaped and capped.
        throw ConfigurationError("module option " + moduleserverlib::EscapeForLog(e.what()));
      }
    }
  }
  return unknown;
}

std::string ModuleOptionsHelp(const std::string& path) {
  const std::string shown = path.empty() ? DefaultModulePath() : path;
  std::string text = "Module options (--option NAME[=VALUE]) of the framework";
  try {
    const ModuleLibrary library(shown);
    // The module object is destroyed at the end of this statement, while the table lives on. Check
    // functions in it may be code of the library, which stays mapped.
    const OptionTable known = KnownOptions(*library.CreateModule());
    const std::string file = std::filesystem::path(shown).filename().string();
    return WrapText(text + " and of " + file + ":") + Rows(known);
  } catch (const std::exception& e) {
    return WrapText(text + " (" + shown + " gave none of its own: " + e.what() + "):") +
           Rows(moduleserverlib::FrameworkOptions());
  }
}

}  // namespace ovra::host
