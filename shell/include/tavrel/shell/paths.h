#pragma once

// The per-user folders of an application, as the platform names them.
//   Linux:   data $XDG_DATA_HOME/<identifier> (else ~/.local/share/<identifier>),
//            log  <data>/logs, home $HOME
//   Windows: data RoamingAppData\<identifier>, log LocalAppData\<identifier>\logs, home Profile

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavrel::shell {

std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier);
std::expected<std::filesystem::path, std::string> app_log_dir(std::string_view identifier);
std::expected<std::filesystem::path, std::string> home_dir();
std::expected<std::filesystem::path, std::string> executable_path();

} // namespace tavrel::shell
