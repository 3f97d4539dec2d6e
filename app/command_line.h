// SPDX-License-Identifier: MIT
// command_line: the program's arguments as the exact bytes it was given,
// less the toolkit's own options (--display, --class, --name, ...), each
// file name resolved against the directory the program was started in; and
// the program's own options, read before the toolkit starts, so that
// --help, --version and a mistyped option need no display.
//
// The toolkit converts its arguments to text before GTK takes its options
// out of them, and drops every argument it cannot convert (a file name that
// is not UTF-8). So main() hands the toolkit stand-ins for those, and once
// the toolkit is up, what it left is turned back into the original bytes.
//
// Plain functions of their inputs; the toolkit's conversion is the only
// state they read (call them on the GUI thread, before the locale changes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <wx/arrstr.h>
#include <boost/filesystem/path.hpp>

#include "trel.h"

// What the arguments (those after the program's name) ask for. Options
// may come anywhere before `--`, which ends them: what follows it is a name
// whatever it looks like. The program's own options are -h and --help,
// --version, --device N (`--device=N`), the OpenCL device the view filters
// on: a device's number as trel_options counts them, or -1 for the filter
// library's CPU path, and those that judge the filter against something
// else, each with a value as `--reference=CLEAN` or `--reference CLEAN`:
//   --reference CLEAN  the clean pictures VIDEO is measured against
//   --add-noise SIGMA  white Gaussian noise of SIGMA grey levels (0 to 255)
//                      added to VIDEO's pictures, VIDEO itself the reference
//                      unless --reference names another
//   --seed N           the noise's seed (0 unless given; needs --add-noise)
//   --compare OTHER    OTHER's pictures shown as B, in step with VIDEO's
//   --noise FILE       the noise model the filter starts with, FILE a
//                      model file (noise_model_file.h), read by main()
// The toolkit's (GTK's) are --display, --class, --name and
// --gtk-module, each with a value as `--display=:1` or `--display :1`, and
// --g-fatal-warnings. "-" alone is a name. Any other argument that begins
// with "-" is an unknown option. The first option that decides the outcome
// (help, version, a usage error) does, in the order given.
struct command_line {
    enum class outcome { run, help, version, usage_error };
    outcome asked = outcome::run;
    // usage_error: what is wrong, naming the option ("unknown option '--bogus'").
    std::string error;
    // run: what the toolkit is to be given, the names before `--` among its
    // options, in their order; and the names after `--`, which it never sees.
    std::vector<std::string> for_toolkit;
    std::vector<std::string> after_options;
    // --device's, the last one given; TREL_DEVICE_AUTO (the library's
    // choice) when none is.
    std::int32_t device = TREL_DEVICE_AUTO;
    // The values of the judging options above, names as given (empty when
    // not given).
    std::string reference;
    std::string compare;
    std::optional<double> noise_sigma;
    std::uint64_t seed = 0;
    std::string noise_file;
};

// The model in the file at `path` (--noise's): true with `model` filled;
// false with `error` naming the file and why ("PATH: line 3: ..."), and
// `model` untouched.
bool read_noise_model_file(const std::string& path, trel_noise_model& model, std::string& error);
command_line read_command_line(const std::vector<std::string>& arguments);

// The usage, for --help on standard output and after a usage error on
// standard error: the synopsis, one VIDEO, and every option.
const char* usage_text();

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
