// The host's use of the module option tables (OptionDescription): the options
// a module knows (the framework's and its own), the check of the given
// options before the module starts, and the table as --help shows it.
// Functions of their arguments only.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "moduleserver/modulebase.h"
#include "moduleserver/optiondescription.h"

namespace ovra::host {

// FrameworkOptions() and then the module's own.
moduleserverlib::OptionTable KnownOptions(const moduleserverlib::ModuleBase& module);

// Throws ConfigurationError, with the check's text, for the first given
// value a known option refuses; returns the given options `known` does not
// name, in name order.
std::vector<std::string> CheckModuleOptions(const std::map<std::string, std::string>& given,
                                            const moduleserverlib::OptionTable& known);

// The options of the module library at `path` as --help lists them, each
// with its values and default, wrapped at 80 columns; when the library cannot
// be loaded, the framework's options and why.
std::string ModuleOptionsHelp(const std::string& path);

}  // namespace ovra::host
