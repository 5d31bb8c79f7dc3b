/*
 * Formats a version as major.minor.patch, adding -pre_release and +build_metadata only when they
 * are non-empty: 1.2.3 with pre-release rc.1 gives 1.2.3-rc.1.
 */
#include <tavrel/shell/context.h>

namespace tavrel::shell {

std::string version_text(SemanticVersion const& version)
{
    auto text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
    if (!version.pre_release.empty())
        text += "-" + version.pre_release;
    if (!version.build_metadata.empty())
        text += "+" + version.build_metadata;
    return text;
}

} // namespace tavrel::shell
