// Turning a parsed script into a resource table (see ResourceModule.h for the
// layout), and a table into the C++ source that embeds it.
#pragma once

#include <string>
#include <vector>

#include "tools/rc/ScriptParser.h"

namespace pylo::rc {

// The table of script: per language, one string-table resource for every
// block that holds at least one string (empty ones included) and one dialog
// resource per dialog. False with error set to a message when the table would
// be larger than ResourceModule::kMaxFileSize.
bool WriteTable(const Script& script, std::vector<unsigned char>& table, std::string& error);

// A C++ source that embeds table and registers it in the module's
// ResourceChain while the module is loaded. With a non-empty anchor, it also
// defines the extern "C" symbol of that name, which a linker option can name
// to keep the object when it sits in a static library. scriptName appears in
// the opening comment only.
std::string WriteSource(const std::vector<unsigned char>& table, const std::string& anchor,
                        const std::string& scriptName);

}  // namespace pylo::rc
