// SPDX-License-Identifier: MIT
#include "command_line.h"

#include <algorithm>

#include <wx/string.h>

namespace {

bool is_utf8(const std::string& bytes) {
    return bytes.empty() || !wxString::FromUTF8(bytes.data(), bytes.size()).empty();
}

// A prefix that no argument begins with, so that a stand-in cannot be
// taken for an argument the user gave.
std::string stand_in_prefix(const std::vector<std::string>& arguments) {
    std::string prefix = "brisel-argument-";
    const auto taken = [&] {
        return std::any_of(arguments.begin(), arguments.end(),
                           [&](const std::string& a) { return a.rfind(prefix, 0) == 0; });
    };
    while (taken()) prefix += '-';
    return prefix;
}

}  // namespace

std::vector<std::string> arguments_for_toolkit(const std::vector<std::string>& arguments) {
    const std::string prefix = stand_in_prefix(arguments);
    std::vector<std::string> handed;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        handed.push_back(is_utf8(arguments[i]) ? arguments[i] : prefix + std::to_string(i));
    }
    return handed;
}

std::vector<std::string> arguments_left_by_toolkit(const std::vector<std::string>& arguments,
                                                   const wxArrayString& left) {
    const std::vector<std::string> handed = arguments_for_toolkit(arguments);
    std::vector<std::string> kept;
    for (const wxString& text : left) {
        // The argument the toolkit made this text of, converting as it did:
        // distinct arguments give distinct texts, so the first one that
        // gives it has the bytes.
        const auto original = std::find_if(handed.begin(), handed.end(), [&](const std::string& h) {
            return wxString(h.c_str(), wxConvLocal) == text;
        });
        if (original == handed.end()) continue;  // not one of ours
        kept.push_back(arguments[static_cast<std::size_t>(original - handed.begin())]);
    }
    return kept;
}

std::vector<std::string> resolved_against(const boost::filesystem::path& directory,
                                          std::vector<std::string> names) {
    if (directory.empty()) return names;
    for (std::string& name : names) {
        if (!name.empty() && name.front() != '/') name = (directory / name).string();
    }
    return names;
}
