#include "support/logs.hpp"

#include "core/logging.hpp"
#include "support/temp_dir.hpp"

namespace tidepost::testsupport {

const std::filesystem::path& process_log_dir() {
    static TempDir dir("tidepost-logs");
    static const std::filesystem::path installed = [] {
        core::logging::init(dir / "logs");
        return core::logging::dir();
    }();
    return installed;
}

}  // namespace tidepost::testsupport
