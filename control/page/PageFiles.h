// The control page's files, built into the program from control/page/.
#pragma once

#include <span>
#include <string_view>

namespace control {

struct PageFile {
    std::string_view name;  // "index.html", "app.js", ...
    std::string_view contentType;
    std::string_view body;
};

std::span<const PageFile> pageFiles();

}  // namespace control
