// SPDX-License-Identifier: MIT
// command_line: the program's arguments as the exact bytes it was given,
// less the toolkit's own options (--display, --class, --name, ...), each
// file name resolved against the directory the program was started in.
//
// The toolkit converts its arguments to text before GTK takes its options
// out of them, and drops every argument it cannot convert (a file name that
// is not UTF-8). So main() hands the toolkit stand-ins for those, and once
// the toolkit is up, what it left is turned back into the original bytes.
//
// Plain functions of their inputs; the toolkit's conversion is the only
// state they read (call them on the GUI thread, before the locale changes).
#pragma once

#include <string>
#include <vector>

#include <wx/arrstr.h>
#include <boost/filesystem/path.hpp>

// What main() hands the toolkit in place of `arguments` (those after the
// program's name): each one that is valid UTF-8 as it is, every other one
// as an ASCII stand-in that names its position and begins as no argument
// given does, so that the toolkit keeps it, and it alone, where it was.
std::vector<std::string> arguments_for_toolkit(const std::vector<std::string>& arguments);

// Of `arguments`, handed to the toolkit as arguments_for_toolkit made them,
// those the toolkit left: `left` is its argument array after the program's
// name. In their order, as their exact bytes.
std::vector<std::string> arguments_left_by_toolkit(const std::vector<std::string>& arguments,
                                                   const wxArrayString& left);

// Each relative, non-empty name of `names` as `directory`/name; absolute
// and empty names, and every name when `directory` is empty, as they are.
// The bytes are joined as they are, with no conversion.
std::vector<std::string> resolved_against(const boost::filesystem::path& directory,
                                          std::vector<std::string> names);
