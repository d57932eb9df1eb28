// For the key tests: what msyslog writes, through a temporary log file
// without time stamps, each line without its "name[pid]: " prefix.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "logging.h"

namespace keystest {

class KeyLog {
public:
    KeyLog()
    {
        logging_reset();
        log_.emplace("keys", testsupport::LogCapture::kNoStamps);
    }

    // Messages logged since the last take(), then forgets them.
    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        for (const std::string &line : log_->lines()) {
            size_t at = line.find("]: ");
            out.push_back(at == std::string::npos ? line : line.substr(at + 3));
        }
        log_->clear();
        return out;
    }

private:
    std::optional<testsupport::LogCapture> log_;
};

} // namespace keystest
