// SPDX-License-Identifier: MIT
// The process set-up that Brisel does before its main window exists. Each
// step is best effort: a failure leaves the process as it was and start-up
// goes on. Call on the GUI thread, before the main window is built.
#pragma once

// Makes the directory of the running executable the working directory.
// The names on the command line are the user's and are made absolute
// before this (command_line.h); a dialog's names are absolute already.
void use_executable_directory();

// Makes the user's preferred locale the process-wide default, for the C++
// and C runtimes alike. An unknown or broken locale name in the environment
// falls back to the classic locale.
void use_preferred_locale();

// Gives the standard streams a console the user can read. When standard
// output and standard error are both a terminal, that terminal is the
// console. Otherwise, with an X display, a console window of its own (xterm,
// titled "Brisel console", 9999 lines of scroll-back) is bound to standard
// input, output and error. Either way the streams become unbuffered. The
// console window goes away with the program.
void open_console();
