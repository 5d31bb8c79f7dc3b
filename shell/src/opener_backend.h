#pragma once

// The platform half of the URL opener; one implementation per platform (gtk/, win32/).

#include <tavrel/result/result.h>
#include <tavrel/shell/app.h>

#include <string>

namespace tavrel::shell {

// Hands `url` to the system's default handler for its scheme. The error is the system's text.
Result<void> open_with_default_handler(std::string const& url);

} // namespace tavrel::shell
