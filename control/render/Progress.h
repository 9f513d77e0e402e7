// A one-line progress bar on standard error, drawn only when standard error is a terminal so
// that logs and pipes stay clean.
#pragma once

#include <cstddef>
#include <string>

namespace control {

class Progress {
public:
    Progress(std::string label, std::size_t total);
    ~Progress();
    void update(std::size_t done);
    void finish();

private:
    std::string label;
    std::size_t total;
    int lastPercent = -1;
    bool active;
};

}  // namespace control
