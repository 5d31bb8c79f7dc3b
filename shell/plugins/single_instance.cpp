#include <tavrel/shell/plugins.h>

namespace tavrel::shell {

// For now the plugin only keeps its callback; the hand-over between processes comes with the
// platform code that detects the second start.
SingleInstancePlugin::SingleInstancePlugin(Callback callback)
    : m_callback(std::move(callback))
{
}

} // namespace tavrel::shell
