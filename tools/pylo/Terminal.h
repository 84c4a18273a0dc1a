// Terminal: what the pylo command needs of its terminal and of text.
//
// The library's text is Windows-1252 (Chaine); the command line, standard
// output and files named by the user are UTF-8. A character Windows-1252
// lacks becomes "?" on the way in (EMapi::Windows1252).
//
// ReadPassword reads a password for the settings, never from the command
// line: from standard input (one line, without its line end), or from the
// controlling terminal with echo off after a prompt written to the terminal
// itself. The caller wipes the result (Wipe) once done with it.
#pragma once

#include <string>

#include "foundation/Chaine.h"

namespace pylo::tools {

pylo::Chaine FromUtf8(const std::string& text);
std::string ToUtf8(const pylo::Chaine& text);

// Whether the descriptor is a terminal.
bool IsTerminal(int fd);

// Reads a password as described above into password_r; false, with the
// reason in error_r, when there is no terminal, no input, or the terminal
// cannot be set.
bool ReadPassword(bool fromStandardInput, std::string& password_r, std::string& error_r);

// Overwrites the characters of text before it goes.
void Wipe(std::string& text);

}  // namespace pylo::tools
