#pragma once

// The per-user folders of an application, as the platform names them.
//   Linux:   data $XDG_DATA_HOME/<identifier> (else ~/.local/share/<identifier>),
//            log  <data>/logs, home $HOME
//   Windows: data RoamingAppData\<identifier>, log LocalAppData\<identifier>\logs, home Profile

#include <tavrel/result/result.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavrel::shell {

Result<std::filesystem::path> app_data_dir(std::string_view identifier);
Result<std::filesystem::path> app_log_dir(std::string_view identifier);
Result<std::filesystem::path> home_dir();
Result<std::filesystem::path> executable_path();

} // namespace tavrel::shell
